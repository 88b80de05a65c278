"""korvel.dask on a local cluster of two worker processes, so requests and
results really cross process boundaries."""

import distributed
import pandas
import pytest

import korvel
import korvel.dask


@pytest.fixture(scope="module")
def client():
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True, dashboard_address=None,
                                  silence_logs=40) as cluster, distributed.Client(cluster) as client:
        yield client


def local_answer(paths, **request):
    frames = []
    for path in paths:
        groups = korvel.read_profile(path).query(**request).groups
        groups.insert(0, "profile", str(path))
        frames.append(groups)
    return pandas.concat(frames, ignore_index=True)


@pytest.mark.parametrize("request_doc", [
    {"group_by": "phase", "kind": "compute", "limit": 5},
    {"group_by": "metadata", "metadata_key": "block", "metadata": [("kernelClass", "Gemm")]},
])
def test_query_over_many_profiles(client, example_profile, generated_profile, request_doc):
    paths = [example_profile, generated_profile, str(example_profile)]
    result = korvel.dask.query(paths, client=client, **request_doc)
    pandas.testing.assert_frame_equal(result, local_answer(paths, **request_doc))
    assert result["profile"].tolist().count(str(generated_profile)) == len(
        korvel.read_profile(generated_profile).query(**request_doc).groups)
    # A Query object travels to the workers as well as keywords do.
    pandas.testing.assert_frame_equal(korvel.dask.query(paths, korvel.Query(**request_doc), client=client), result)


def test_default_scheduler_and_no_paths(client, example_profile):
    # With a client open, it is Dask's default scheduler.
    request = {"group_by": "tile"}
    pandas.testing.assert_frame_equal(korvel.dask.query([example_profile], **request),
                                      local_answer([example_profile], **request))
    assert list(korvel.dask.query([], client=client).columns) == ["profile"]


def test_errors(client, example_profile, tmp_path):
    with pytest.raises(korvel.QueryError, match="query: limit:"):
        korvel.dask.query([example_profile], client=client, limit=-1)
    with pytest.raises(korvel.ProfileError, match="missing.json: cannot open"):
        korvel.dask.query([example_profile, tmp_path / "missing.json"], client=client)
    with pytest.raises(TypeError):
        korvel.dask.query([example_profile], korvel.Query(), client=client, kind="compute")

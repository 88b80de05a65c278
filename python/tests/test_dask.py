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
    result = korvel.dask.query(paths, client=client, threads=1, **request_doc)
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
    with pytest.raises(FileNotFoundError, match="missing.json"):
        korvel.dask.query([example_profile, tmp_path / "missing.json"], client=client)
    # The result holds groups only: listed samples would be lost, so they are refused.
    for query in [{"sample_limit": 3}, {"group_by": "tile", "sample_limit": 1}]:
        with pytest.raises(korvel.QueryError, match="sample_limit"):
            korvel.dask.query([example_profile], client=client, **query)
    with pytest.raises(TypeError):
        korvel.dask.query([example_profile], korvel.Query(), client=client, kind="compute")


@pytest.fixture(scope="module")
def seeded_profiles(command, tmp_path_factory):
    directory = tmp_path_factory.mktemp("seeded")
    paths = []
    for seed in range(1, 6):
        path = directory / f"seed{seed}.json"
        command("generate", "--tiles", 4, "--supersteps", 8, "--seed", seed, "-o", path)
        paths.append(path)
    return paths


@pytest.mark.parametrize("count", [1, 2, 5])  # a leaf alone, one merge, an uneven tree
def test_calibrate_equals_one_process_and_the_command(client, seeded_profiles, command_json, count):
    paths = seeded_profiles[:count]
    expected = command_json("calibrate", *paths, "--target", "chip", "--build-id", "b7")
    database = korvel.dask.calibrate(paths, target="chip", build_id="b7", client=client)
    assert database.to_dict() == expected
    assert database.to_dict() == korvel.calibrate(paths, target="chip", build_id="b7").to_dict()
    # Without a client, Dask's default scheduler (here the open client) runs it.
    assert korvel.dask.calibrate(paths, target="chip", build_id="b7").to_dict() == expected


def test_calibrate_merges_on_the_workers(client, seeded_profiles):
    # Only the last partial comes back to the client: every other task, leaf
    # or merge, ran on a worker (the task stream records them all).
    with distributed.get_task_stream(client=client) as stream:
        korvel.dask.calibrate(seeded_profiles, target="t", build_id="b", client=client)
    names = [task["key"] for task in stream.data]
    names = [name if isinstance(name, str) else name[0] for name in names]
    assert sum(name.startswith("korvel-partial-") for name in names) == len(seeded_profiles)
    assert sum(name.startswith("korvel-merge-") for name in names) == len(seeded_profiles) - 1


def test_calibrate_errors(client, seeded_profiles, tmp_path):
    slow = tmp_path / "slow.json"
    slow.write_text('{"clock_hz": 1000, "tiles": []}')
    for paths, message in [([], "at least one profile is required"),
                           ([seeded_profiles[0], slow], "profile clock frequencies differ")]:
        with pytest.raises(korvel.CalibrationError) as raised:
            korvel.dask.calibrate(paths, target="t", build_id="b", client=client)
        assert str(raised.value) == message
    with pytest.raises(FileNotFoundError, match="missing.json"):
        korvel.dask.calibrate([seeded_profiles[0], tmp_path / "missing.json"], target="t", build_id="b",
                              client=client)

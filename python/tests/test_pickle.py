"""Results travel between processes: they pickle by value, a Profile by its
path; Query hashes by value; calibration dimensions are hashable."""

import concurrent.futures
import io
import multiprocessing
import pickle

import pandas
import pytest

import korvel


def round_trip(value):
    return pickle.loads(pickle.dumps(value))


@pytest.mark.parametrize("make", [
    lambda p: p.query(group_by="tile", sample_limit=5),
    lambda p: p.query(group_by="metadata", metadata_key="block", at_offset=100, sample_limit=2),
    lambda p: korvel.calibrate([p], target="t", build_id="b"),
    lambda p: korvel.diff(p, p.path, group_by="phase", sample_limit=2),
    lambda p: korvel.diff(p, p, kind="idle", kernel="no such"),
], ids=["report", "report-at-offset", "calibration", "comparison", "empty-comparison"])
def test_results_pickle_by_value(make, example_profile):
    result = make(korvel.read_profile(example_profile))
    back = round_trip(result)
    assert type(back) is type(result)
    assert back.to_dict() == result.to_dict()
    assert repr(back) == repr(result)
    for frame in ["groups", "samples", "measurements", "base_samples"]:
        if hasattr(result, frame):
            pandas.testing.assert_frame_equal(getattr(back, frame), getattr(result, frame))


def test_a_store_pickles_by_value(example_profile, command, tmp_path):
    store_path = tmp_path / "store.json"
    command("calibrate", example_profile, "--target", "t", "--build-id", "b", "-o", store_path)
    store = korvel.read_calibration_store(store_path)
    back = round_trip(store)
    assert back.to_dict() == store.to_dict()
    pandas.testing.assert_frame_equal(back.sources, store.sources)


def test_a_profile_pickles_as_its_path(example_profile):
    profile = korvel.read_profile(example_profile)
    data = pickle.dumps(profile)
    assert len(data) < 1000  # the path, not the records
    back = pickle.loads(data)
    assert back.path == profile.path
    assert back.query(group_by="tile").to_dict() == profile.query(group_by="tile").to_dict()


def test_a_profile_from_a_stream_refuses_to_pickle(example_profile):
    profile = korvel.read_profile(io.BytesIO(example_profile.read_bytes()))
    with pytest.raises(TypeError, match="korvel.dask"):
        pickle.dumps(profile)


def _span(profile):
    return profile.query().profile_span_cycles


def _report(path):
    return korvel.read_profile(path).query(group_by="kernel", sample_limit=3)


def test_results_come_back_from_a_process_pool(example_profile):
    expected = _report(example_profile)
    context = multiprocessing.get_context("spawn")
    with concurrent.futures.ProcessPoolExecutor(2, mp_context=context) as pool:
        reports = list(pool.map(_report, [example_profile] * 2))
        spans = list(pool.map(_span, [korvel.read_profile(example_profile)]))
    assert [r.to_dict() for r in reports] == [expected.to_dict()] * 2
    assert spans == [expected.profile_span_cycles]


def test_queries_hash_by_value():
    a = korvel.Query(group_by="tile", tiles=[3, 1], metadata=[("block", "0")])
    b = korvel.Query(tiles=range(1, 4, 2), group_by="tile", metadata=[{"name": "block", "value": "0"}])
    assert a == b and hash(a) == hash(b)
    assert len({a, b, korvel.Query(), korvel.Query()}) == 2
    assert {a: 1}[b] == 1
    assert hash(round_trip(a)) == hash(a)


def test_calibration_dimensions_are_hashable(example_profile, generated_profile):
    first = korvel.calibrate([example_profile], target="t", build_id="b").measurements
    part = korvel.Partial()
    part.add(example_profile)
    part.merge(korvel.Partial.from_bytes(part.to_bytes()))
    second = part.finish(target="t", build_id="b").measurements
    assert all(isinstance(d, tuple) for d in first["dimensions"])
    assert first["dimensions"].map(lambda d: dict(d)).tolist() == [
        m["key"]["dimensions"] for m in korvel.calibrate([example_profile], target="t", build_id="b")
        .to_dict()["measurements"]]
    # Comparing two calibrations is a merge on their keys.
    both = first.merge(second, on=["kernel", "dimensions"], suffixes=("_once", "_twice"))
    assert len(both) == len(first)
    assert (both["samples_twice"] == 2 * both["samples_once"]).all()
    assert (both["median_cycles_twice"] == both["median_cycles_once"]).all()
    assert len(first.drop_duplicates(["kernel", "dimensions"])) == len(first)
    assert first.groupby("dimensions")["samples"].sum().sum() == first["samples"].sum()

"""read_profile, Profile and Profile.samples()."""

import json
import os
import threading

import numpy
import pandas
import pytest

import korvel
from conftest import write_json

KINDS = ["exchange", "compute", "synchronization", "idle"]


def sample(start, end, kind="compute", kernel="", operation="", phase=0, epoch=0, metadata=()):
    return {"start_cycle": start, "end_cycle": end,
            "step": {"kind": kind, "kernel": kernel, "operation": operation, "phase": phase, "epoch": epoch,
                     "metadata": [{"name": n, "value": v} for n, v in metadata]}}


@pytest.fixture
def wrapped_profile(tmp_path):
    # Tile 9 starts 5 cycles before its counter wraps; tile 2 starts later.
    return write_json(tmp_path / "wrapped.json", {"version": 1, "clock_hz": 1500000000, "tiles": [
        {"physical_tile": 9, "samples": [
            sample(4294967291, 5, kind="exchange", operation="io", metadata=[("block", "0")]),
            sample(5, 15, kernel="add", operation="layer0/add", phase=1, metadata=[("block", "1")])]},
        {"physical_tile": 2, "samples": [sample(3, 4, kind="idle", operation="io", phase=1, epoch=2)]},
        {"physical_tile": 4, "samples": []},
    ]})


def test_profile_attributes(profile_path, command_json):
    profile = korvel.read_profile(profile_path)
    whole = command_json("query", profile_path)
    assert (profile.clock_hz, profile.tile_count, profile.sample_count) == (
        whole["clock_hz"], whole["tile_count"], whole["sample_count"])
    assert profile.path == str(profile_path)
    assert repr(profile) == (f"<korvel.Profile {str(profile_path)!r}: {profile.tile_count} tiles, "
                             f"{profile.sample_count} samples at {profile.clock_hz} Hz>")


def test_samples_across_counter_wrap(wrapped_profile):
    frame = korvel.read_profile(wrapped_profile).samples()
    expected = pandas.DataFrame({
        "tile": numpy.array([9, 9, 2], dtype=numpy.uint32),
        "offset": numpy.array([0, 10, 8], dtype=numpy.uint64),
        "end_offset": numpy.array([10, 20, 9], dtype=numpy.uint64),
        "duration": numpy.array([10, 10, 1], dtype=numpy.uint32),
        "kind": pandas.Categorical(["exchange", "compute", "idle"], categories=KINDS),
        "kernel": pandas.Categorical(["", "add", ""], categories=["", "add"]),
        "operation": pandas.Categorical(["io", "layer0/add", "io"], categories=["io", "layer0/add"]),
        "phase": numpy.array([0, 1, 1], dtype=numpy.uint32),
        "epoch": numpy.array([0, 0, 2], dtype=numpy.uint32),
        "local_index": numpy.array([0, 0, 0], dtype=numpy.uint32),
    })
    pandas.testing.assert_frame_equal(frame, expected)


def test_samples_of_an_empty_profile(tmp_path):
    frame = korvel.read_profile(write_json(tmp_path / "empty.json", {"clock_hz": 0, "tiles": []})).samples()
    assert len(frame) == 0
    assert frame["offset"].dtype == numpy.uint64
    assert list(frame["kind"].cat.categories) == KINDS


def test_samples_follow_the_file_and_the_query_engine(profile_path, command_json):
    frame = korvel.read_profile(profile_path).samples()
    with open(profile_path) as f:
        document = json.load(f)
    raw = [(tile["physical_tile"], s) for tile in document["tiles"] for s in tile["samples"]]
    assert len(frame) == len(raw)
    assert frame["tile"].tolist() == [tile for tile, _ in raw]
    assert frame["duration"].tolist() == [(s["end_cycle"] - s["start_cycle"]) % 2 ** 32 for _, s in raw]
    for column in ["kind", "kernel", "operation", "phase", "epoch"]:
        default = "" if column in ("kernel", "operation") else 0
        assert frame[column].astype(object).tolist() == [s["step"].get(column, default) for _, s in raw], column
    # Offsets count from one origin: start minus offset is the same for every sample.
    assert len({(s["start_cycle"] - offset) % 2 ** 32 for (_, s), offset in zip(raw, frame["offset"])}) == 1

    # Every group of the command's report, recomputed from the frame.
    frame = frame.assign(end=frame["offset"] + frame["duration"].astype(numpy.uint64))
    for group_by, column in [("kind", "kind"), ("kernel", "kernel"), ("tile", "tile"), ("operation", "operation")]:
        groups = command_json("query", profile_path, "--group-by", group_by)["groups"]
        by = frame.groupby(column, observed=True)
        figures = by.agg(sample_count=("duration", "size"), work_cycles=("duration", "sum"),
                         maximum_cycles=("duration", "max"), first_offset=("offset", "min"),
                         last_offset=("end", "max"))
        keys = {"kind": lambda g: g["name"], "kernel": lambda g: "" if g["name"] == "(no kernel)" else g["name"],
                "tile": lambda g: int(g["dimensions"]["physicalTile"]), "operation": lambda g: g["name"]}[group_by]
        assert len(groups) == len(figures), group_by
        for group in groups:
            row = figures.loc[keys(group)]
            assert {name: int(row[name]) for name in figures.columns} == {
                name: group[name] for name in figures.columns}, (group_by, group["name"])


def profile_failure(command, path):
    done = command("query", path, check=False)
    assert done.returncode == 2
    return done.stderr.strip().removeprefix("korvel-profile: ")


BAD_PROFILES = {
    "not-json": "{\"clock_hz\": 1, ",
    "bad-kind": json.dumps({"clock_hz": 1, "tiles": [{"physical_tile": 0, "samples": [
        {"start_cycle": 0, "end_cycle": 1, "step": {"kind": "comptue"}}]}]}),
    "negative-clock": json.dumps({"clock_hz": -1, "tiles": []}),
    "unknown-member": json.dumps({"clock_hz": 1, "tiles": [], "colour": "red"}),
    "empty": "",
}


@pytest.mark.parametrize("name", BAD_PROFILES)
def test_bad_profiles_raise_the_reader_message(name, tmp_path, command):
    path = tmp_path / f"{name}.json"
    path.write_text(BAD_PROFILES[name])
    with pytest.raises(korvel.ProfileError) as raised:
        korvel.read_profile(path)
    assert str(raised.value) == profile_failure(command, path)
    assert isinstance(raised.value, ValueError)


def test_a_directory_is_not_a_profile(tmp_path):
    with pytest.raises(IsADirectoryError):
        korvel.read_profile(tmp_path)


@pytest.mark.parametrize("call", [
    lambda path: korvel.read_profile(path),
    lambda path: korvel.calibrate([path], target="t", build_id="b"),
], ids=["read_profile", "calibrate"])
def test_reading_releases_the_gil(call, example_profile, tmp_path):
    # The reader blocks opening a pipe until this thread opens its other end,
    # which this thread can only do while the reader does not hold the GIL.
    # A reader holding it hangs the test until ctest's timeout.
    pipe = tmp_path / "pipe"
    os.mkfifo(pipe)
    results = []
    reader = threading.Thread(target=lambda: results.append(call(str(pipe))))
    reader.start()
    with open(pipe, "wb") as writer:
        writer.write(example_profile.read_bytes())
    reader.join()
    assert len(results) == 1 and results[0] is not None


def test_profiles_answer_from_several_threads(example_profile, generated_profile):
    from concurrent.futures import ThreadPoolExecutor

    profiles = [korvel.read_profile(example_profile), korvel.read_profile(generated_profile)]
    request = {"group_by": "tile", "sample_limit": 3}
    serial = [p.query(**request).to_dict() for p in profiles]
    with ThreadPoolExecutor(4) as pool:
        threaded = list(pool.map(lambda p: p.query(**request).to_dict(), profiles * 4))
    assert threaded == serial * 4

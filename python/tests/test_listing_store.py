"""What a profile holds, and calibration stores written from Python."""

import json
import os
import stat

import pytest

import korvel
from conftest import write_json


def test_profile_lists_what_it_holds(profile_path):
    profile = korvel.read_profile(profile_path)
    with open(profile_path) as f:
        document = json.load(f)
    steps = [s["step"] for tile in document["tiles"] for s in tile["samples"]]
    assert profile.tiles == sorted({tile["physical_tile"] for tile in document["tiles"]})
    assert profile.kernels == sorted({s.get("kernel", "") for s in steps})
    assert profile.operations == sorted({s.get("operation", "") for s in steps})
    assert profile.metadata_names == sorted({m["name"] for s in steps for m in s.get("metadata", [])})
    samples = profile.samples(metadata=True)
    assert [c for c in samples.columns if c in profile.metadata_names] == profile.metadata_names


def test_an_empty_profile_lists_nothing(tmp_path):
    profile = korvel.read_profile(write_json(tmp_path / "e.json", {"clock_hz": 1, "tiles": [
        {"physical_tile": 2, "samples": []}]}))
    assert (profile.tiles, profile.kernels, profile.operations, profile.metadata_names) == ([2], [], [], [])


def test_a_partial_written_as_a_store_is_the_command_store(example_profile, generated_profile, command, tmp_path):
    expected_path = tmp_path / "command.json"
    command("calibrate", example_profile, generated_profile, "--target", "t", "--build-id", "b",
            "-o", expected_path)
    part = korvel.Partial()
    part.add(example_profile)
    part.add(generated_profile)
    written = tmp_path / "python.json"
    part.to_store(written, target="t", build_id="b", sources=[example_profile, generated_profile])
    assert written.read_bytes() == expected_path.read_bytes()
    assert korvel.read_calibration_store(written).to_dict() == korvel.read_calibration_store(expected_path).to_dict()


def test_a_store_replaces_its_file_keeping_the_mode(example_profile, tmp_path):
    part = korvel.Partial()
    part.add(example_profile)
    target = tmp_path / "store.json"
    target.write_text("old")
    os.chmod(target, 0o600)
    part.to_store(target, target="t", build_id="b", sources=[example_profile])
    assert stat.S_IMODE(target.stat().st_mode) == 0o600
    assert korvel.read_calibration_store(target).target == "t"
    assert [p.name for p in tmp_path.iterdir()] == ["store.json"]


@pytest.mark.parametrize("sources, error, message", [
    ([], ValueError, "sources names 0 files"),
    (["a", "b"], ValueError, "sources names 2 files"),
    (["missing.json"], korvel.CalibrationError, "missing.json"),
], ids=["none", "too-many", "missing"])
def test_store_sources_must_be_the_profiles(sources, error, message, example_profile, tmp_path, monkeypatch):
    part = korvel.Partial()
    part.add(example_profile)
    monkeypatch.chdir(tmp_path)
    with pytest.raises(error, match=message):
        part.to_store(tmp_path / "s.json", target="t", build_id="b", sources=sources)
    assert not (tmp_path / "s.json").exists()


def test_an_empty_partial_writes_no_store(tmp_path):
    with pytest.raises(korvel.CalibrationError, match="at least one profile"):
        korvel.Partial().to_store(tmp_path / "s.json", target="t", build_id="b", sources=[])

"""korvel.calibrate against `korvel-profile calibrate`."""

import json

import numpy
import pytest

import korvel
from conftest import write_json


def test_calibration_matches_the_command(example_profile, generated_profile, command_json):
    expected = command_json("calibrate", example_profile, generated_profile, generated_profile,
                            "--target", "demo", "--build-id", "b-1")
    database = korvel.calibrate([example_profile, korvel.read_profile(generated_profile), str(generated_profile)],
                                target="demo", build_id="b-1")
    assert database.to_dict() == expected
    assert (database.schema_version, database.target, database.build_id, database.clock_hz) == (
        1, "demo", "b-1", expected["clock_hz"])
    assert len(database) == len(expected["measurements"])
    assert repr(database) == ("<korvel.CalibrationDatabase build 'b-1' for target 'demo' at "
                              f"{database.clock_hz} Hz: {len(database)} measurements>")


def test_measurements_frame(example_profile):
    database = korvel.calibrate([example_profile], target="", build_id="")
    frame = database.measurements
    assert list(frame.columns) == ["kernel", "dimensions", "samples", "minimum_cycles", "median_cycles",
                                   "p95_cycles", "maximum_cycles"]
    assert frame["samples"].dtype == numpy.uint64
    assert (frame[["minimum_cycles", "median_cycles", "p95_cycles", "maximum_cycles"]].dtypes == numpy.uint32).all()
    rows = [{"key": {"kernel": row.pop("kernel"), "dimensions": row.pop("dimensions")}, **row}
            for row in frame.to_dict("records")]
    assert rows == database.to_dict()["measurements"]


def test_calibration_failures(tmp_path, command):
    slow = write_json(tmp_path / "slow.json", {"clock_hz": 1000, "tiles": []})
    fast = write_json(tmp_path / "fast.json", {"clock_hz": 1001, "tiles": []})
    for profiles, message in [([], "at least one profile is required"),
                              ([slow, fast], "profile clock frequencies differ")]:
        with pytest.raises(korvel.CalibrationError) as raised:
            korvel.calibrate(profiles, target="t", build_id="b")
        assert str(raised.value) == message
        assert isinstance(raised.value, ValueError)
        done = command("calibrate", *profiles, "--target", "t", "--build-id", "b", check=False)
        # The command names the message first; a clock mismatch adds a line naming each file's clock.
        assert done.returncode == 1
        assert done.stderr.splitlines()[0] == f"korvel-profile: {message}"


def test_an_unreadable_path_raises_profile_error(tmp_path, example_profile):
    with pytest.raises(korvel.ProfileError, match="missing.json: cannot open"):
        korvel.calibrate([example_profile, tmp_path / "missing.json"], target="t", build_id="b")


@pytest.mark.parametrize("single", ["profile.json", b"profile.json"], ids=["str", "bytes"])
def test_a_single_path_is_refused(single):
    with pytest.raises(TypeError, match="list"):
        korvel.calibrate(single, target="t", build_id="b")

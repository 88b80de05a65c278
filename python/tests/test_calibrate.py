"""korvel.calibrate against `korvel-profile calibrate`."""

import json

import numpy
import pytest

import korvel
from conftest import write_json


def test_calibration_matches_the_command(example_profile, generated_profile, command_json):
    after = example_profile.with_name("profile-after.json")
    expected = command_json("calibrate", example_profile, generated_profile, after,
                            "--target", "demo", "--build-id", "b-1")
    database = korvel.calibrate([example_profile, korvel.read_profile(generated_profile), str(after)],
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
    rows = [{"key": {"kernel": row.pop("kernel"), "dimensions": dict(row.pop("dimensions"))}, **row}
            for row in frame.to_dict("records")]
    assert rows == database.to_dict()["measurements"]


def test_calibration_failures(tmp_path, command):
    slow = write_json(tmp_path / "slow.json", {"clock_hz": 1000, "tiles": []})
    fast = write_json(tmp_path / "fast.json", {"clock_hz": 1001, "tiles": []})
    for profiles, message in [([], "at least one profile is required"),
                              ([slow, fast], "profile clock frequencies differ")]:
        with pytest.raises(korvel.CalibrationError) as raised:
            korvel.calibrate(profiles, target="t", build_id="b")
        # A clock mismatch adds a line naming each file's clock, as the command's message does.
        assert str(raised.value).splitlines()[0] == message
        assert isinstance(raised.value, ValueError)
        done = command("calibrate", *profiles, "--target", "t", "--build-id", "b", check=False)
        # The command names the message first; a clock mismatch adds a line naming each file's clock.
        assert done.returncode != 0
        assert done.stderr.splitlines()[0] == f"korvel-profile: {message}"


def test_an_unreadable_path_raises_os_error(tmp_path, example_profile):
    with pytest.raises(FileNotFoundError, match="missing.json"):
        korvel.calibrate([example_profile, tmp_path / "missing.json"], target="t", build_id="b")


@pytest.mark.parametrize("twice", [
    lambda p, link: [p, p],
    lambda p, link: [p, link],
    lambda p, link: [korvel.read_profile(p), p],
    lambda p, link: [p, korvel.read_profile(link)],
], ids=["path-twice", "path-and-link", "profile-and-path", "path-and-profile-of-link"])
def test_a_profile_counted_twice_is_refused(twice, example_profile, tmp_path, command):
    link = tmp_path / "link.json"
    link.symlink_to(example_profile.resolve())
    profiles = twice(example_profile, link)
    with pytest.raises(korvel.CalibrationError, match="is given more than once; a profile may be counted only once"):
        korvel.calibrate(profiles, target="t", build_id="b")
    done = command("calibrate", example_profile, link, "--target", "t", "--build-id", "b", check=False)
    assert "a profile may be counted only once" in done.stderr


def test_a_profile_given_twice_as_one_object_is_refused(example_profile):
    profile = korvel.read_profile(example_profile)
    with pytest.raises(korvel.CalibrationError, match="more than once"):
        korvel.calibrate([profile, profile], target="t", build_id="b")


def test_the_first_invalid_profile_is_reported(tmp_path, example_profile, generated_profile):
    bad = [write_json(tmp_path / f"bad{i}.json", {"clock_hz": 1}) for i in range(2)]
    for jobs in [1, 2, 3]:
        with pytest.raises(korvel.ProfileError, match="bad0.json: tiles"):
            korvel.calibrate([example_profile, *bad, generated_profile], target="t", build_id="b", jobs=jobs)


@pytest.mark.parametrize("jobs", [1, 2, 5])
def test_jobs_give_the_same_database(jobs, example_profile, generated_profile):
    paths = [example_profile, generated_profile, example_profile.with_name("profile-after.json")]
    expected = korvel.calibrate(paths, target="t", build_id="b", jobs=1).to_dict()
    profiles = [korvel.read_profile(paths[0]), paths[1], korvel.read_profile(paths[2])]
    assert korvel.calibrate(paths, target="t", build_id="b", jobs=jobs).to_dict() == expected
    assert korvel.calibrate(profiles, target="t", build_id="b", jobs=jobs).to_dict() == expected


@pytest.mark.parametrize("single", ["profile.json", b"profile.json"], ids=["str", "bytes"])
def test_a_single_path_is_refused(single):
    with pytest.raises(TypeError, match="list"):
        korvel.calibrate(single, target="t", build_id="b")

"""korvel.Partial: calibrating one profile at a time, in any grouping, gives
what korvel.calibrate and the command give for all profiles at once."""

import pickle
import warnings

import pytest

import korvel
from conftest import write_json


@pytest.fixture(scope="module")
def seeded_profiles(command, tmp_path_factory):
    directory = tmp_path_factory.mktemp("seeded")
    paths = []
    for seed in (1, 2, 3):
        path = directory / f"seed{seed}.json"
        command("generate", "--tiles", 4, "--supersteps", 8, "--seed", seed, "-o", path)
        paths.append(path)
    return paths


def partial_of(*sources):
    part = korvel.Partial()
    for source in sources:
        part.add(source)
    return part


@pytest.mark.parametrize("grouping", [
    [[0, 1, 2]],          # one partial takes every profile
    [[0], [1], [2]],      # one per profile, merged left to right
    [[2], [0, 1]],        # another order and grouping
    [[0, 1, 2], []],      # merging the empty partial changes nothing
])
def test_any_grouping_equals_calibrate_and_the_command(seeded_profiles, command_json, grouping):
    expected = command_json("calibrate", *seeded_profiles, "--target", "chip", "--build-id", "b7")
    parts = [partial_of(*(seeded_profiles[i] for i in group)) for group in grouping]
    total = parts[0]
    for part in parts[1:]:
        # Each partial makes the trip through bytes, as between machines.
        total.merge(korvel.Partial.from_bytes(part.to_bytes()))
    database = total.finish(target="chip", build_id="b7")
    assert isinstance(database, korvel.CalibrationDatabase)
    assert database.to_dict() == expected
    assert database.to_dict() == korvel.calibrate(seeded_profiles, target="chip", build_id="b7").to_dict()
    assert total.profile_count == 3


def test_bytes_and_pickle_round_trip(seeded_profiles, example_profile):
    part = partial_of(korvel.read_profile(seeded_profiles[0]), str(seeded_profiles[1]))
    assert korvel.Partial.from_bytes(part.to_bytes()) == part
    assert pickle.loads(pickle.dumps(part)) == part
    assert part != korvel.Partial()
    assert repr(part) == f"<korvel.Partial 2 profiles at {part.clock_hz} Hz: {len(part)} keys>"
    # Merging a partial into itself counts its profiles twice.
    doubled = korvel.Partial.from_bytes(part.to_bytes())
    with pytest.warns(korvel.KorvelWarning, match="merged with itself"):
        doubled.merge(doubled)
    assert doubled.profile_count == 4
    twice = korvel.Partial()
    with pytest.warns(korvel.KorvelWarning, match="already added"):
        for path in [*seeded_profiles[:2], *seeded_profiles[:2]]:
            twice.add(path)
    assert doubled == twice


def test_failures(tmp_path, seeded_profiles):
    slow = write_json(tmp_path / "slow.json", {"clock_hz": 1000, "tiles": []})
    fast = write_json(tmp_path / "fast.json", {"clock_hz": 1001, "tiles": []})
    with pytest.raises(korvel.CalibrationError) as raised:
        korvel.Partial().finish(target="t", build_id="b")
    assert str(raised.value) == "at least one profile is required"

    part = partial_of(slow)
    before = part.to_bytes()
    with pytest.raises(korvel.CalibrationError) as raised:
        part.add(fast)
    assert str(raised.value) == "profile clock frequencies differ"
    with pytest.raises(korvel.CalibrationError) as raised:
        part.merge(partial_of(fast))
    assert str(raised.value) == "profile clock frequencies differ"
    assert part.to_bytes() == before  # unchanged by either failure

    with pytest.raises(FileNotFoundError, match="missing.json"):
        part.add(tmp_path / "missing.json")
    with pytest.raises(TypeError):
        part.add(3)


@pytest.mark.parametrize("data, message", [
    (b"", "partial calibration: .* at byte 0"),
    (b"KVLPCAL\0\x02\0\0\0", "partial calibration: unsupported format version 2, expected 1"),
])
def test_bad_bytes_raise_calibration_error(data, message):
    with pytest.raises(korvel.CalibrationError, match=message):
        korvel.Partial.from_bytes(data)


def test_a_truncated_partial_is_refused(seeded_profiles):
    data = partial_of(seeded_profiles[0]).to_bytes()
    with pytest.raises(korvel.CalibrationError, match="partial calibration: .* at byte"):
        korvel.Partial.from_bytes(data[:-1])


def test_threads_add_to_one_partial(seeded_profiles):
    # add() runs without the GIL; changes from several threads must not mix.
    from concurrent.futures import ThreadPoolExecutor
    profiles = [korvel.read_profile(path) for path in seeded_profiles] * 4
    part = korvel.Partial()
    # Each profile is added four times, on purpose; each repeat warns.
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always", korvel.KorvelWarning)
        with ThreadPoolExecutor(max_workers=4) as pool:
            list(pool.map(part.add, profiles))
        serial = partial_of(*profiles)
    assert part == serial
    assert part.finish(target="t", build_id="b").to_dict() == serial.finish(target="t", build_id="b").to_dict()
    assert sum("already added" in str(w.message) for w in caught) == 18

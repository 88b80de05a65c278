"""korvel.read_calibration_store against the stores `korvel-profile calibrate -o` writes."""

import json

import numpy
import pytest

import korvel


def test_store_reads_as_the_command_wrote_it(command, command_json, tmp_path, example_profile, generated_profile):
    path = tmp_path / "store.json"
    command("calibrate", example_profile, generated_profile, "--target", "demo", "--build-id", "b1", "-o", path)
    store = korvel.read_calibration_store(path)
    assert store.to_dict() == json.loads(path.read_text())
    assert (store.target, store.build_id) == ("demo", "b1")
    expected = command_json("calibrate", example_profile, generated_profile, "--target", "demo", "--build-id", "b1")
    assert store.database().to_dict() == expected
    assert store.measurements.equals(store.database().measurements)
    assert store.sources["file"].tolist() == [str(example_profile), str(generated_profile)]
    assert store.sources["size_bytes"].dtype == numpy.uint64
    assert store.partial == korvel.Partial.from_bytes(
        _partial_of(example_profile, generated_profile).to_bytes())


def _partial_of(*paths):
    part = korvel.Partial()
    for path in paths:
        part.add(path)
    return part


@pytest.mark.parametrize("text, message", [
    ("{", r"store\.json: "),
    ('{"format": "korvel-calibration"}', r"store\.json: "),
])
def test_a_bad_store_raises_calibration_error(tmp_path, text, message):
    path = tmp_path / "store.json"
    path.write_text(text)
    with pytest.raises(korvel.CalibrationError, match=message):
        korvel.read_calibration_store(path)
    with pytest.raises(FileNotFoundError, match="missing.json"):
        korvel.read_calibration_store(tmp_path / "missing.json")

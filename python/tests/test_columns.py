"""A Profile holds korvel's columns: a packed file, gzip and streams read as
the JSON file does, and samples() views the profile's own memory."""

import gc
import gzip
import io

import numpy
import pandas
import pytest

import korvel

FORMS = ["json", "packed", "gzip-json", "gzip-packed", "stream-packed"]
REQUESTS = [{}, {"group_by": "tile", "sample_limit": 3}, {"group_by": "operation", "sort_by": "name"},
            {"kind": "compute", "group_by": "phase", "limit": 2}]


@pytest.fixture(scope="module")
def forms(generated_profile, command, tmp_path_factory):
    """The generated profile in every form read_profile takes, by name."""
    folder = tmp_path_factory.mktemp("forms")
    packed = folder / "generated.kvp"
    command("pack", generated_profile, "-o", packed)
    paths = {"json": generated_profile, "packed": packed}
    for name, source in [("gzip-json", generated_profile), ("gzip-packed", packed)]:
        paths[name] = folder / f"{name}.gz"
        paths[name].write_bytes(gzip.compress(source.read_bytes()))
    return paths


def read(form, forms):
    if form == "stream-packed":
        return korvel.read_profile(io.BytesIO(forms["packed"].read_bytes()))
    return korvel.read_profile(forms[form])


@pytest.mark.parametrize("form", FORMS)
def test_every_form_answers_as_the_json_file(form, forms):
    expected = korvel.read_profile(forms["json"])
    profile = read(form, forms)
    assert (profile.clock_hz, profile.tile_count, profile.sample_count, profile.warnings) == (
        expected.clock_hz, expected.tile_count, expected.sample_count, expected.warnings)
    assert (profile.tiles, profile.kernels, profile.operations, profile.metadata_names) == (
        expected.tiles, expected.kernels, expected.operations, expected.metadata_names)
    pandas.testing.assert_frame_equal(profile.samples(metadata=True), expected.samples(metadata=True))
    for request in REQUESTS:
        assert profile.query(**request).to_dict() == expected.query(**request).to_dict(), request
    assert korvel.diff(profile, expected, group_by="kernel").to_dict()["groups"] == \
        korvel.diff(expected, expected, group_by="kernel").to_dict()["groups"]
    mine = korvel.calibrate([profile], target="t", build_id="b")
    assert mine.to_dict() == korvel.calibrate([forms["json"]], target="t", build_id="b").to_dict()


def test_samples_view_the_stored_columns(forms):
    profile = korvel.read_profile(forms["packed"])
    first, second = profile.samples(), profile.samples()
    # Columns stored as they are come from the profile's memory, not a copy:
    # two frames share it, and nobody can write through them.
    stored = {"phase": lambda f: f["phase"].to_numpy(), "epoch": lambda f: f["epoch"].to_numpy(),
              "local_index": lambda f: f["local_index"].to_numpy(), "kind": lambda f: f["kind"].array.codes}
    for name, values in stored.items():
        assert numpy.shares_memory(values(first), values(second)), name
        assert not values(first).flags.writeable, name
    with pytest.raises(ValueError):
        first["phase"].to_numpy()[0] = 1
    # Computed columns are the frame's own.
    assert not numpy.shares_memory(first["offset"].to_numpy(), second["offset"].to_numpy())

    # The views keep the memory alive after the profile is gone.
    kept = first.copy(deep=True)
    del profile, second
    gc.collect()
    korvel.read_profile(forms["json"]).samples()  # reuses freed memory, if any was freed
    pandas.testing.assert_frame_equal(first, kept)


def test_text_categories_are_the_texts_each_column_uses(forms):
    profile = korvel.read_profile(forms["json"])
    frame = profile.samples(metadata=True)
    # The dictionary holds kernels, operations and metadata texts alike; each
    # column lists only its own, in byte order.
    assert list(frame["kernel"].cat.categories) == profile.kernels
    assert list(frame["operation"].cat.categories) == profile.operations
    for name in profile.metadata_names:
        column = name if name not in frame.columns[:10] else f"metadata_{name}"
        used = frame[column].dropna().astype(str)
        assert list(frame[column].cat.categories) == sorted(set(used)), name

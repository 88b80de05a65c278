"""korvel.KorvelWarning: what the command warns about reaches Python through
the warnings module."""

import warnings

import pytest

import korvel
from conftest import write_json


def sample(start, end, kind="compute", kernel="k"):
    return {"start_cycle": start, "end_cycle": end, "step": {"kind": kind, "kernel": kernel}}


@pytest.fixture
def odd_profile(tmp_path):
    # Tile 7 appears twice, and its second entry lists a sample out of order.
    return write_json(tmp_path / "odd.json", {"clock_hz": 1000, "tiles": [
        {"physical_tile": 7, "samples": [sample(0, 10)]},
        {"physical_tile": 7, "samples": [sample(100, 110), sample(50, 60)]},
    ]})


def test_profile_warnings_are_kept_and_raised(odd_profile, command):
    with pytest.warns(korvel.KorvelWarning) as caught:
        profile = korvel.read_profile(odd_profile)
    assert len(profile.warnings) == 2
    assert any("physical_tile 7" in message for message in profile.warnings)
    assert any("out of order" in message or "before" in message for message in profile.warnings)
    # The same findings the command prints, each prefixed with the file.
    stderr = command("query", odd_profile).stderr
    for message in profile.warnings:
        assert message in stderr
    assert [str(w.message) for w in caught] == [f"{odd_profile}: {m}" for m in profile.warnings]
    assert issubclass(korvel.KorvelWarning, UserWarning)


def test_a_plain_profile_warns_nothing(example_profile):
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        assert korvel.read_profile(example_profile).warnings == []


def test_warnings_can_be_made_errors(odd_profile):
    with warnings.catch_warnings():
        warnings.simplefilter("error", korvel.KorvelWarning)
        with pytest.raises(korvel.KorvelWarning):
            korvel.read_profile(odd_profile)


@pytest.mark.parametrize("call, message", [
    (lambda p: p.query(group_by="metadata"), "without metadata_key"),
    (lambda p: p.query(group_by="kernel", metadata_key="block"), "is ignored"),
    (lambda p: korvel.Query(group_by="tile", metadata_key="block"), "is ignored"),
], ids=["metadata-without-key", "key-without-metadata", "query-object"])
def test_settings_that_mislead_warn(call, message, example_profile):
    profile = korvel.read_profile(example_profile)
    with pytest.warns(korvel.KorvelWarning, match=message):
        call(profile)


def test_a_partial_warns_when_counting_twice(example_profile, tmp_path):
    profile = korvel.read_profile(example_profile)
    link = tmp_path / "same.json"
    link.symlink_to(example_profile.resolve())
    part = korvel.Partial()
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        part.add(profile)
    for again in [profile, example_profile, link]:
        with pytest.warns(korvel.KorvelWarning, match="already added"):
            part.add(again)
    with pytest.warns(korvel.KorvelWarning, match="merged with itself"):
        part.merge(part)
    assert part.profile_count == 8

"""What a pandas user passes: iterables of integers, paths of every kind,
file-like objects, gzip, buffers; and the errors Python code expects."""

import gzip
import io
import os
import pathlib

import numpy
import pandas
import pytest

import korvel
from conftest import write_json


@pytest.mark.parametrize("tiles", [
    lambda: range(4),
    lambda: numpy.arange(4),
    lambda: numpy.array([0, 1, 2, 3], dtype=numpy.uint32),
    lambda: pandas.Index([0, 1, 2, 3]),
    lambda: pandas.Series([3, 2, 1, 0]),
    lambda: (t for t in [0, 1, 2, 3]),
    lambda: {0: "a", 1: "b", 2: "c", 3: "d"}.keys(),
], ids=["range", "numpy", "numpy-uint32", "index", "series", "generator", "dict-keys"])
def test_tiles_take_any_iterable_of_integers(tiles, example_profile):
    profile = korvel.read_profile(example_profile)
    expected = profile.query(tiles=[0, 1, 2, 3], group_by="tile").to_dict()
    assert profile.query(tiles=tiles(), group_by="tile").to_dict() == expected
    assert korvel.Query(tiles=tiles()) == korvel.Query(tiles=[0, 1, 2, 3])


def test_tiles_from_a_samples_frame(example_profile):
    profile = korvel.read_profile(example_profile)
    samples = profile.samples()
    chosen = samples[samples["kind"] == "exchange"].tile.unique()
    report = profile.query(tiles=chosen, group_by="tile")
    assert sorted(report.groups["tile"]) == sorted(chosen.tolist())


@pytest.mark.parametrize("request_doc, message", [
    ({"tiles": numpy.array([1.5])}, "tiles"),
    ({"phases": ["a"]}, "phases"),
    ({"kind": ["compute", "comptue"]}, "kind\\[1\\]"),
    ({"kernel": "\udcff"}, "kernel"),
    ({"operation_contains": "a\ud800"}, "operation_contains"),
    ({"metadata": [("block", "\udcff")]}, "metadata"),
], ids=["float-array", "text-phases", "bad-second-kind", "surrogate-kernel", "surrogate-operation", "surrogate-metadata"])
def test_values_no_query_can_hold_name_their_keyword(request_doc, message, example_profile):
    profile = korvel.read_profile(example_profile)
    with pytest.raises((korvel.QueryError, TypeError), match=message):
        profile.query(**request_doc)


KINDS = ["exchange", "compute", "synchronization", "idle"]


# kind=, what it selects, and Query.kind: one kind reads as that word,
# several as a list in kind order, none as no condition.
@pytest.mark.parametrize("kind, selected, reads_as", [
    ("idle", ["idle"], "idle"),
    (["compute"], ["compute"], "compute"),
    (numpy.array(["idle"]), ["idle"], "idle"),
    (("compute", "compute"), ["compute"], "compute"),
    (["idle", "compute"], ["compute", "idle"], ["compute", "idle"]),
    ({"exchange", "synchronization", "compute"}, ["exchange", "compute", "synchronization"],
     ["exchange", "compute", "synchronization"]),
    (lambda: (k for k in ["idle", "exchange"]), ["exchange", "idle"], ["exchange", "idle"]),
    (pandas.Series(KINDS), KINDS, KINDS),
    ([], KINDS, None),
], ids=["word", "list-of-one", "numpy-of-one", "repeated", "two", "set-of-three", "generator", "series", "none"])
def test_kind_takes_one_word_or_several(kind, selected, reads_as, profile_path, command_json, tmp_path):
    query = korvel.Query(kind=kind() if callable(kind) else kind, group_by="kind")
    assert query.kind == reads_as
    profile = korvel.read_profile(profile_path)
    samples = profile.samples()
    report = profile.query(query)
    assert report.matched_sample_count == samples["kind"].isin(selected).sum()
    assert set(report.groups["kind"].astype(str)) == set(samples["kind"][samples["kind"].isin(selected)].astype(str))
    # The request is a query file the command reads to the same answer.
    query_file = write_json(tmp_path / "query.json", query.to_request())
    assert report.to_dict() == command_json("query", profile_path, "--query", query_file)
    assert korvel.Query(**query.to_request()) == query


@pytest.fixture
def profile_bytes(example_profile):
    return example_profile.read_bytes()


@pytest.mark.parametrize("source", [
    lambda p, tmp: str(p),
    lambda p, tmp: pathlib.Path(p),
    lambda p, tmp: os.fsencode(p),
    lambda p, tmp: open(p, "rb"),
    lambda p, tmp: open(p, "r"),
    lambda p, tmp: io.BytesIO(p.read_bytes()),
    lambda p, tmp: gzip_file(p, tmp),
    lambda p, tmp: gzip.open(gzip_file(p, tmp)),
    lambda p, tmp: str(gzip_file(p, tmp, name="plain-name.json")),
], ids=["str", "path", "bytes-path", "binary-file", "text-file", "bytesio", "gz-path", "gzip-open", "gz-any-name"])
def test_every_source_reads_the_same_profile(source, example_profile, tmp_path):
    expected = korvel.read_profile(example_profile).query(group_by="tile").to_dict()
    given = source(example_profile, tmp_path)
    profile = korvel.read_profile(given)
    assert profile.query(group_by="tile").to_dict() == expected
    if hasattr(given, "close"):
        given.close()


def gzip_file(path, tmp, name="profile.json.gz"):
    out = tmp / name
    # Two members: gzip -d gives their concatenation, and so must the reader.
    data = path.read_bytes()
    out.write_bytes(gzip.compress(data[:100]) + gzip.compress(data[100:]))
    return out


def test_home_is_expanded(example_profile, tmp_path, monkeypatch):
    monkeypatch.setenv("HOME", str(tmp_path))
    (tmp_path / "p.json").write_bytes(example_profile.read_bytes())
    assert korvel.read_profile("~/p.json").sample_count == korvel.read_profile(example_profile).sample_count


@pytest.mark.parametrize("call", [
    lambda path: korvel.read_profile(path),
    lambda path: korvel.calibrate([path], target="t", build_id="b"),
    lambda path: korvel.diff(path, path),
    lambda path: korvel.read_calibration_store(path),
], ids=["read_profile", "calibrate", "diff", "read_calibration_store"])
@pytest.mark.parametrize("kind, error", [
    ("missing", FileNotFoundError),
    ("directory", IsADirectoryError),
    ("under-a-file", NotADirectoryError),
], ids=["missing", "directory", "under-a-file"])
def test_files_that_cannot_be_opened_raise_os_errors(call, kind, error, tmp_path):
    (tmp_path / "file").write_text("{}")
    path = {"missing": tmp_path / "missing.json", "directory": tmp_path,
            "under-a-file": tmp_path / "file" / "x.json"}[kind]
    with pytest.raises(error) as raised:
        call(path)
    assert isinstance(raised.value, OSError)
    assert raised.value.filename == str(path)


@pytest.mark.parametrize("data, error", [
    (b"\x1f\x8b\x08\x00garbage", "gzip"),
    (gzip.compress(b'{"clock_hz": 1, "tiles": []}')[:-12], "gzip: the compressed data ends early"),
    (gzip.compress(b'{"clock_hz": 1, "tiles": [')[:], "not closed"),
], ids=["bad-stream", "truncated", "bad-json-inside"])
def test_bad_gzip_raises_profile_error(data, error, tmp_path):
    path = tmp_path / "bad.json.gz"
    path.write_bytes(data)
    with pytest.raises(korvel.ProfileError, match=error) as raised:
        korvel.read_profile(path)
    assert str(raised.value).startswith(str(path))


@pytest.mark.parametrize("wrap", [bytes, bytearray, memoryview], ids=["bytes", "bytearray", "memoryview"])
def test_partials_read_from_any_buffer(wrap, example_profile):
    part = korvel.Partial()
    part.add(example_profile)
    assert korvel.Partial.from_bytes(wrap(part.to_bytes())) == part


def test_a_wrong_type_for_from_bytes_does_not_echo_the_data():
    big = "x" * 100000
    with pytest.raises(TypeError) as raised:
        korvel.Partial.from_bytes(big)
    assert len(str(raised.value)) < 200
    assert "str" in str(raised.value)

"""One name per idea across the frames: samples(), report.samples and
report.groups merge on their keys; samples carry their metadata; result
frames are built once."""

import numpy
import pandas
import pytest

import korvel
from conftest import write_json

SAMPLE_COLUMNS = ["tile", "offset", "end_offset", "duration", "kind", "kernel", "operation", "phase", "epoch",
                  "local_index"]


def step(kind="compute", kernel="", operation="", metadata=(), local_index=0):
    return {"kind": kind, "kernel": kernel, "operation": operation, "local_index": local_index,
            "metadata": [{"name": n, "value": v} for n, v in metadata]}


@pytest.fixture
def metadata_profile(tmp_path):
    return write_json(tmp_path / "metadata.json", {"clock_hz": 1000, "tiles": [
        {"physical_tile": 3, "samples": [
            {"start_cycle": 0, "end_cycle": 10, "step": step(kernel="add", local_index=4,
                                                             metadata=[("block", "1"), ("block", "2"), ("x", "a")])},
            {"start_cycle": 10, "end_cycle": 30, "step": step(kind="idle", metadata=[("tile", "t")])}]},
        {"physical_tile": 1, "samples": [
            {"start_cycle": 5, "end_cycle": 6, "step": step(kernel="mul", metadata=[("x", "b")])}]},
    ]})


def test_samples_with_every_metadata_name(metadata_profile):
    frame = korvel.read_profile(metadata_profile).samples(metadata=True)
    # Names in order; "tile" clashes with a column and gets a prefix.
    assert list(frame.columns) == SAMPLE_COLUMNS + ["block", "metadata_tile", "x"]
    assert frame["end_offset"].tolist() == [10, 30, 6]
    assert frame["end_offset"].dtype == numpy.uint64
    assert frame["local_index"].tolist() == [4, 0, 0]
    # The first entry of a name is its value, as the query's filters take it.
    assert frame["block"].astype(object).where(frame["block"].notna(), None).tolist() == ["1", None, None]
    assert frame["x"].astype(object).where(frame["x"].notna(), None).tolist() == ["a", None, "b"]
    for name in ["block", "metadata_tile", "x"]:
        assert isinstance(frame[name].dtype, pandas.CategoricalDtype)


@pytest.mark.parametrize("metadata, columns", [
    (False, []),
    ("x", ["x"]),
    (["x", "block"], ["x", "block"]),
    (("nobody",), ["nobody"]),
], ids=["none", "one-name", "names-in-given-order", "absent-name"])
def test_samples_with_chosen_metadata(metadata, columns, metadata_profile):
    frame = korvel.read_profile(metadata_profile).samples(metadata=metadata)
    assert list(frame.columns) == SAMPLE_COLUMNS + columns
    if columns == ["nobody"]:
        assert frame["nobody"].isna().all()


@pytest.mark.parametrize("metadata", [3, [b"x"], {"x": 1}.values()], ids=["int", "bytes-name", "values"])
def test_samples_metadata_takes_names_only(metadata, metadata_profile):
    with pytest.raises(TypeError, match="metadata"):
        korvel.read_profile(metadata_profile).samples(metadata=metadata)


@pytest.mark.parametrize("group_by, keys", [
    ("kind", ["kind"]),
    ("kernel", ["kernel"]),
    ("operation", ["operation"]),
    ("tile", ["tile"]),
    ("phase", ["phase", "epoch"]),
], ids=["kind", "kernel", "operation", "tile", "phase"])
def test_groups_merge_with_samples_on_their_keys(group_by, keys, profile_path):
    profile = korvel.read_profile(profile_path)
    samples = profile.samples()
    groups = profile.query(group_by=group_by).groups
    merged = samples.merge(groups[keys + ["name", "sample_count"]], on=keys, how="left")
    assert merged["name"].notna().all(), "every sample finds its group"
    counts = merged.groupby("name", observed=True).size()
    assert counts.to_dict() == dict(zip(groups["name"], groups["sample_count"].astype(int)))


def test_metadata_groups_merge_with_samples(example_profile):
    profile = korvel.read_profile(example_profile)
    samples = profile.samples(metadata=["block"])
    groups = profile.query(group_by="metadata", metadata_key="block").groups
    assert {"metadata_key", "metadata_value"} <= set(groups.columns)
    present = groups[groups["name"] != "(missing)"]
    merged = samples.merge(present, left_on="block", right_on="metadata_value")
    assert merged.groupby("name").size().to_dict() == dict(zip(present["name"], present["sample_count"].astype(int)))


def test_no_kernel_is_the_empty_text_everywhere(example_profile):
    profile = korvel.read_profile(example_profile)
    groups = profile.query(group_by="kernel").groups
    row = groups[groups["name"] == "(no kernel)"]
    assert row["kernel"].tolist() == [""]
    assert "" in profile.samples()["kernel"].cat.categories


def test_listed_samples_have_the_columns_of_samples(example_profile):
    profile = korvel.read_profile(example_profile)
    listed = profile.query(sample_limit=10).samples
    assert list(listed.columns) == SAMPLE_COLUMNS[:-1] + ["metadata"]
    for column in ["kind", "kernel", "operation"]:
        assert isinstance(listed[column].dtype, pandas.CategoricalDtype), column
    # Each listed sample is a row of samples().
    every = profile.samples()
    keys = ["tile", "offset", "end_offset", "duration", "phase", "epoch"]
    found = listed[keys].merge(every[keys], on=keys, how="left", indicator=True)
    assert (found["_merge"] == "both").all()
    assert all(isinstance(entry, tuple) for entry in listed["metadata"])


def test_diff_groups_use_the_same_names(example_profile, generated_profile):
    groups = korvel.diff(example_profile, generated_profile, group_by="tile").groups
    assert "tile" in groups.columns and "physicalTile" not in groups.columns
    kernels = korvel.diff(example_profile, generated_profile, group_by="kernel").groups
    assert "kernel" in kernels.columns


def test_result_frames_are_built_once(example_profile, generated_profile):
    report = korvel.read_profile(example_profile).query(sample_limit=3)
    assert report.groups is report.groups
    assert report.samples is report.samples
    comparison = korvel.diff(example_profile, generated_profile)
    assert comparison.groups is comparison.groups
    assert comparison.base_samples is comparison.base_samples and comparison.new_samples is comparison.new_samples


def test_categories_are_kept_after_filtering(example_profile):
    # The README's example: a filtered frame keeps every category, so
    # groupby counts each, with zeros, unless observed=True.
    samples = korvel.read_profile(example_profile).samples()
    compute = samples[samples["kind"] == "compute"]
    assert len(compute.groupby("kind", observed=False).size()) == 4
    assert compute.groupby("kind", observed=True).size().index.tolist() == ["compute"]

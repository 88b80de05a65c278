"""Profile.query against `korvel-profile query`: the same request must give
the same report, and the frames must hold exactly the report's figures."""

import io
import json

import numpy
import pandas
import pytest

import korvel
from conftest import write_json

REQUESTS = [
    {},
    {"group_by": "phase", "sort_by": "name", "sample_limit": 3},
    {"group_by": "tile", "kind": "exchange", "tiles": [0, 3, 5], "phases": [1, 2], "sample_limit": 4},
    {"group_by": "operation", "operation_contains": "attention", "sort_by": "maximum_cycles", "limit": 4},
    {"group_by": "metadata", "metadata_key": "block", "metadata": [{"name": "kernelClass", "value": "Gemm"}],
     "sample_limit": 2},
    {"group_by": "kind", "sort_by": "samples", "kernel": "", "metadata": [{"name": "reason", "value": None}]},
    {"at_offset": 5000, "group_by": "tile", "sort_by": "work_cycles", "sample_limit": 20},
    {"kind": "idle", "limit": 0, "sample_limit": 1},
    {"kernel": "no such kernel", "sample_limit": 5},
    {"group_by": "tile", "kind": ["compute", "idle"], "sort_by": "mean_cycles", "limit": 5},
    {"group_by": "operation", "sort_by": "p95_cycles", "sample_limit": 2},
]


@pytest.fixture(params=range(len(REQUESTS)))
def request_doc(request):
    return REQUESTS[request.param]


def test_example_query_files_match_the_command(examples, profile_path, command_json):
    # Profiles are named profile*.json; every other example is a query file.
    query_files = sorted(path for path in examples.glob("*.json") if not path.name.startswith("profile"))
    assert query_files, "examples/ holds no query file"
    profile = korvel.read_profile(profile_path)
    for path in query_files:
        expected = command_json("query", profile_path, "--query", path)
        assert profile.query(**json.loads(path.read_text())).to_dict() == expected, path.name


def test_requests_match_the_command(request_doc, profile_path, command_json, tmp_path):
    query_file = write_json(tmp_path / "query.json", request_doc)
    expected = command_json("query", profile_path, "--query", query_file)
    profile = korvel.read_profile(profile_path)
    assert profile.query(**request_doc).to_dict() == expected
    assert profile.query(korvel.Query(**request_doc)).to_dict() == expected


@pytest.mark.parametrize("sort_by", ["mean_cycles", "p50_cycles", "p95_cycles"])
@pytest.mark.parametrize("group_by", ["kernel", "tile", "phase"])
def test_groups_go_by_the_sort_figure_then_first_offset_then_name(sort_by, group_by, profile_path, command_json):
    profile = korvel.read_profile(profile_path)
    groups = profile.query(group_by=group_by, sort_by=sort_by).groups
    expected = sorted(groups.itertuples(), key=lambda g: (-getattr(g, sort_by), g.first_offset, g.name.encode()))
    assert groups["name"].tolist() == [g.name for g in expected]
    assert profile.query(group_by=group_by, sort_by=sort_by, limit=3).to_dict() == command_json(
        "query", profile_path, "--group-by", group_by, "--sort-by", sort_by, "--limit", 3)


def test_diff_goes_by_the_change_of_the_sort_figure(example_profile, generated_profile, command_json):
    for sort_by in ["mean_cycles", "p50_cycles", "p95_cycles"]:
        changes = korvel.diff(example_profile, generated_profile, group_by="kernel", sort_by=sort_by).groups
        sizes = changes[f"change_{sort_by}"].abs().tolist()
        assert sizes == sorted(sizes, reverse=True), sort_by
        assert korvel.diff(example_profile, generated_profile, group_by="kernel", sort_by=sort_by,
                           limit=4).to_dict() == command_json("diff", example_profile, generated_profile,
                                                              "--group-by", "kernel", "--sort-by", sort_by,
                                                              "--limit", 4), sort_by


def test_groups_frame_equals_the_command_csv(request_doc, profile_path, command, tmp_path):
    # The CSV has one column per field and per dimension; its doubles are
    # shortest round-trip decimals, so equal frames mean equal figures.
    query_file = write_json(tmp_path / "query.json", request_doc)
    csv = command("query", profile_path, "--query", query_file, "--format", "csv").stdout
    groups = korvel.read_profile(profile_path).query(**request_doc).groups
    # The frame names its key columns as samples() does, and repeats a
    # name-only key (kind, kernel, operation) in its own column.
    groups = groups.drop(columns=[key for key in ["kind", "kernel", "operation"] if key in groups])
    header, _, _ = csv.partition("\n")
    renamed = {"physicalTile": "tile", "metadataKey": "metadata_key", "metadataValue": "metadata_value"}
    csv = ",".join(renamed.get(column, column) for column in header.split(",")) + csv[len(header):]
    from_csv = pandas.read_csv(io.StringIO(csv), dtype=groups.dtypes.to_dict(), float_precision="round_trip",
                               keep_default_na=False)
    # An empty CSV reads back with a plain Index rather than a RangeIndex.
    pandas.testing.assert_frame_equal(groups, from_csv, check_index_type=False)


SAMPLE_COLUMNS = ["tile", "offset", "end_offset", "duration", "kind", "kernel", "operation", "phase", "epoch",
                  "metadata"]


def test_samples_frame_holds_the_listed_samples(request_doc, profile_path):
    report = korvel.read_profile(profile_path).query(**request_doc)
    samples = report.samples
    assert list(samples.columns) == SAMPLE_COLUMNS
    rows = [
        {"physical_tile": row["tile"], "offset": row["offset"], "duration": row["duration"], "phase": row["phase"],
         "epoch": row["epoch"], "kind": str(row["kind"]), "operation": str(row["operation"]),
         "kernel": str(row["kernel"]), "metadata": [{"name": name, "value": value} for name, value in row["metadata"]]}
        for row in samples.to_dict("records")
    ]
    assert rows == report.to_dict()["samples"]
    assert (samples["end_offset"] == samples["offset"] + samples["duration"]).all()


@pytest.mark.parametrize("request_doc", [{"group_by": "phase", "sample_limit": 3}, {"kernel": "no such kernel"}],
                         ids=["matches", "matches-nothing"])
def test_frame_column_types(example_profile, request_doc):
    report = korvel.read_profile(example_profile).query(**request_doc)
    groups, samples = report.groups, report.samples
    uint64 = ["sample_count", "tile_count", "phase_count", "phase_cycles", "work_cycles", "first_offset",
              "last_offset"]
    assert (groups[uint64].dtypes == numpy.uint64).all()
    assert (groups[["p50_cycles", "p95_cycles", "maximum_cycles"]].dtypes == numpy.uint32).all()
    assert (groups[["phase_ms", "average_active_tiles", "mean_cycles"]].dtypes == numpy.float64).all()
    if len(groups):
        assert (groups[["phase", "epoch"]].dtypes == numpy.uint32).all()
    assert samples["offset"].dtype == numpy.uint64
    assert (samples[["tile", "duration", "phase", "epoch"]].dtypes == numpy.uint32).all()
    assert list(samples["kind"].cat.categories) == ["exchange", "compute", "synchronization", "idle"]


@pytest.mark.parametrize("request_", [
    {"group_by": "kind", "at_offset": 100, "sample_limit": 1},
    {"group_by": "kind", "from_offset": 100, "to_offset": 5000},
    {"from_offset": 2000},
])
def test_report_attributes_are_the_report(profile_path, request_):
    report = korvel.read_profile(profile_path).query(**request_)
    as_dict = report.to_dict()
    for name in ["clock_hz", "tile_count", "sample_count", "matched_sample_count", "profile_span_cycles",
                 "profile_span_ms", "at_offset", "from_offset", "to_offset"]:
        assert getattr(report, name) == as_dict[name], name
    assert report.query == korvel.Query(**request_)
    assert "groups" in repr(report) and str(report.matched_sample_count) in repr(report)


@pytest.mark.parametrize("python_form, file_form", [
    ({"metadata": [("block", "0"), "reason", ("kernelClass",), ("x", None)]},
     {"metadata": [{"name": "block", "value": "0"}, {"name": "reason"}, {"name": "kernelClass"}, {"name": "x"}]}),
    ({"tiles": {5, 1, 3}, "phases": (2, 2)}, {"tiles": [1, 3, 5], "phases": [2]}),
    ({"limit": numpy.uint8(3), "at_offset": numpy.int64(7)}, {"limit": 3, "at_offset": 7}),
    ({"kind": None, "limit": None}, {}),
])
def test_python_forms_of_a_request(python_form, file_form):
    assert korvel.Query(**python_form) == korvel.Query(**file_form)


def test_query_round_trips_through_its_request(tmp_path, example_profile, command_json):
    query = korvel.Query(group_by="metadata", metadata_key="block", kind="compute", tiles=[1, 2],
                         metadata=[("kernelClass", "Gemm")], sample_limit=2, limit=3, sort_by="name")
    request = query.to_request()
    assert korvel.Query(**request) == query
    # The request is a query file as it stands.
    query_file = write_json(tmp_path / "query.json", request)
    assert korvel.read_profile(example_profile).query(query).to_dict() == command_json(
        "query", example_profile, "--query", query_file)
    assert eval(repr(query), {"korvel": korvel}) == query
    assert korvel.Query().to_request() == {}


BAD_REQUESTS = [
    {"limit": -1},
    {"limit": 2.0},
    {"sample_limit": 2 ** 64},
    {"tiles": [2 ** 32]},
    {"group_by": "colour"},
    {"kind": "Compute"},
    {"kernel": 3},
    {"tiles": 3},
    {"colour": "red"},
    {"metadata": [{"value": "0"}]},
    {"metadata": [("a", "b", "c")]},
    {"at_offset": True},
]


@pytest.mark.parametrize("bad", BAD_REQUESTS, ids=[json.dumps(r) for r in BAD_REQUESTS])
def test_bad_requests_raise_the_reader_message(bad, example_profile, command, tmp_path):
    file_form = dict(bad)
    if "metadata" in bad and isinstance(bad["metadata"][0], tuple):
        file_form["metadata"] = [list(bad["metadata"][0])]
    query_file = write_json(tmp_path / "query.json", file_form)
    done = command("query", example_profile, "--query", query_file, check=False)
    assert done.returncode == 2
    expected = done.stderr.strip().replace(f"korvel-profile: {query_file}: ", "query: ", 1)
    profile = korvel.read_profile(example_profile)
    with pytest.raises(korvel.QueryError) as raised:
        profile.query(**bad)
    assert str(raised.value) == expected
    assert isinstance(raised.value, ValueError)
    with pytest.raises(korvel.QueryError):
        korvel.Query(**bad)


@pytest.mark.parametrize("call", [
    lambda p: p.query(tiles=[object()]),
    lambda p: p.query(kernel=b"gemm"),
    lambda p: p.query(korvel.Query(), kind="compute"),
    lambda p: p.query({"kind": "compute"}),
], ids=["object", "bytes", "query-and-keywords", "dict"])
def test_requests_python_cannot_express_raise_type_error(call, example_profile):
    with pytest.raises(TypeError):
        call(korvel.read_profile(example_profile))

"""korvel.diff against `korvel-profile diff --format json`."""

import numpy
import pandas
import pytest

import korvel
from conftest import write_json

FIGURES = ["sample_count", "tile_count", "phase_count", "phase_cycles", "phase_ms", "work_cycles",
           "average_active_tiles", "mean_cycles", "p50_cycles", "p95_cycles", "maximum_cycles",
           "first_offset", "last_offset"]
RELATIVE = ["relative_phase_cycles", "relative_work_cycles", "relative_p50_cycles", "relative_p95_cycles"]


@pytest.fixture(scope="module")
def runs(command, tmp_path_factory):
    # Different seeds give different kernels' figures and some groups on one side only.
    directory = tmp_path_factory.mktemp("runs")
    base, new = directory / "base.json", directory / "new.json"
    command("generate", "--tiles", 4, "--supersteps", 8, "--seed", 1, "-o", base)
    command("generate", "--tiles", 6, "--supersteps", 5, "--seed", 2, "-o", new)
    return base, new


def cell(value):
    return None if value is pandas.NA else value


@pytest.mark.parametrize("request_doc", [
    {},
    {"group_by": "tile", "sort_by": "work_cycles", "limit": 3, "sample_limit": 2},
    {"group_by": "phase", "kind": "compute"},
    {"group_by": "operation", "sort_by": "name"},
])
def test_diff_equals_the_command(runs, example_profile, command_json, tmp_path, request_doc):
    base, new = runs
    query_file = write_json(tmp_path / "query.json", request_doc)
    # The example pair is one program before and after a change; the
    # generated pair shares few groups, so every status shows.
    for pair in [(base, new), (example_profile, example_profile.with_name("profile-after.json"))]:
        expected = command_json("diff", *pair, "--query", query_file)
        comparison = korvel.diff(korvel.read_profile(pair[0]), str(pair[1]), **request_doc)
        assert comparison.to_dict() == expected
        for side in ("base", "new"):
            totals = getattr(comparison, side)
            assert totals == {key: expected[side][key] for key in totals}
        frame = comparison.groups
        assert len(frame) == len(expected["groups"]) == len(comparison)
        for row, group in zip(frame.to_dict("records"), expected["groups"]):
            assert (row["name"], row["status"]) == (group["name"], group["status"])
            columns = {"physicalTile": "tile"}
            for key, value in group["dimensions"].items():
                assert str(row[columns.get(key, key)]) == value
            for side in ("base", "new"):
                for figure in FIGURES:
                    want = None if group[side] is None else group[side][figure]
                    assert cell(row[f"{side}_{figure}"]) == want, (side, figure)
            for figure in FIGURES + RELATIVE:
                column = figure if figure.startswith("relative_") else f"change_{figure}"
                assert cell(row[column]) == group["change"][figure], figure


def test_a_query_object_and_the_frame_types(runs):
    base, new = runs
    comparison = korvel.diff(base, new, korvel.Query(group_by="kernel"))
    assert comparison.to_dict() == korvel.diff(base, new, group_by="kernel").to_dict()
    frame = comparison.groups
    assert frame["base_phase_cycles"].dtype == "UInt64" and frame["new_p50_cycles"].dtype == "UInt32"
    assert frame["change_phase_cycles"].dtype == numpy.int64
    assert frame["relative_p50_cycles"].dtype == "Float64"
    assert list(frame["status"].cat.categories) == ["both", "only_base", "only_new"]
    assert (comparison.base_file, comparison.new_file) == (str(base), str(new))
    assert repr(comparison).startswith(f"<korvel.Comparison {str(base)!r} -> {str(new)!r}: {len(frame)} groups")


def test_errors(runs, tmp_path):
    base, _ = runs
    with pytest.raises(korvel.QueryError, match="limit"):
        korvel.diff(base, base, limit=-1)
    with pytest.raises(FileNotFoundError, match="missing.json"):
        korvel.diff(base, tmp_path / "missing.json")
    with pytest.raises(TypeError):
        korvel.diff(base, base, korvel.Query(), kind="compute")

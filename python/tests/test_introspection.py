"""What a notebook shows: signatures, help and HTML tables."""

import inspect
import re
import pydoc

import pytest

import korvel


@pytest.mark.parametrize("function, parameters", [
    (korvel.read_profile, ["source", "threads", "progress"]),
    (korvel.calibrate, ["profiles", "target", "build_id", "jobs"]),
    (korvel.diff, ["base", "new", "query", "request"]),
    (korvel.read_calibration_store, ["path"]),
    (korvel.Profile.query, ["self", "query", "group_by", "sort_by", "kind", "kernel", "operation_contains",
                            "tiles", "phases", "metadata", "metadata_key", "at_offset", "limit", "sample_limit",
                            "request"]),
    (korvel.Profile.samples, ["self", "metadata"]),
    (korvel.Partial.to_store, ["self", "path", "target", "build_id", "sources"]),
    (korvel.Partial.add, ["self", "profile"]),
    (korvel.Partial.merge, ["self", "other"]),
    (korvel.Partial.from_bytes, ["data"]),
    (korvel.Partial.finish, ["self", "target", "build_id"]),
    (korvel.CalibrationStore.database, ["self"]),
], ids=lambda value: getattr(value, "__qualname__", None) if callable(value) else None)
def test_signatures_have_python_names(function, parameters):
    signature = inspect.signature(function)
    assert list(signature.parameters) == parameters
    assert function.__doc__ and len(function.__doc__) > 100


def test_help_names_only_python_types():
    text = pydoc.render_doc(korvel, renderer=pydoc.plaintext)
    for cls in [korvel.Profile, korvel.Partial, korvel.CalibrationStore, korvel.Comparison, korvel.Query]:
        text += pydoc.render_doc(cls, renderer=pydoc.plaintext)
    assert "korvel_python" not in text and "anonymous namespace" not in text
    # Functions name korvel's classes as their return types.
    assert re.search(r"query\(self: 'Profile', .*\) -> 'QueryReport'", text)
    assert re.search(r"finish\(self: korvel\._korvel\.Partial, \*, target: str, build_id: str\) -> "
                     r"korvel\._korvel\.CalibrationDatabase", text)


@pytest.mark.parametrize("make, caption", [
    (lambda p: p, "korvel.Profile"),
    (lambda p: p.query(group_by="tile"), "korvel.QueryReport"),
    (lambda p: korvel.calibrate([p], target="t<b>", build_id="b"), "korvel.CalibrationDatabase"),
    (lambda p: korvel.diff(p, p), "korvel.Comparison"),
], ids=["profile", "report", "calibration", "comparison"])
def test_html_tables_for_notebooks(make, caption, example_profile):
    html = make(korvel.read_profile(example_profile))._repr_html_()
    assert html.startswith("<table>") and caption in html
    assert "<b>" not in html  # texts are escaped

"""What a notebook shows: signatures, help and HTML tables."""

import ast
import inspect
import pathlib
import re
import pydoc

import pytest

import korvel

MEMBERS = [name for name, _, _ in korvel.QUERY_MEMBERS]


@pytest.mark.parametrize("function, parameters", [
    (korvel.read_profile, ["source", "threads", "progress"]),
    (korvel.calibrate, ["profiles", "target", "build_id", "jobs"]),
    (korvel.diff, ["base", "new", "query", *MEMBERS, "request"]),
    (korvel.read_calibration_store, ["path"]),
    (korvel.Profile.query, ["self", "query", *MEMBERS, "request"]),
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


def stub_functions():
    """The stub's functions and methods by qualified name."""
    tree = ast.parse(pathlib.Path(korvel.__file__).with_name("__init__.pyi").read_text())
    found = {}
    for node in tree.body:
        if isinstance(node, ast.FunctionDef):
            found[node.name] = node
        elif isinstance(node, ast.ClassDef):
            for item in node.body:
                if isinstance(item, ast.FunctionDef):
                    found.setdefault(f"{node.name}.{item.name}", item)
    return found


@pytest.mark.parametrize("function", ["Query.__init__", "Profile.query", "diff"])
def test_stub_keywords_are_the_query_members(function):
    assert [arg.arg for arg in stub_functions()[function].args.kwonlyargs] == MEMBERS


def test_stub_and_class_have_an_attribute_per_member():
    stub = stub_functions()
    for name in MEMBERS:
        assert f"Query.{name}" in stub, name
        assert getattr(korvel.Query, name).__doc__, name


def test_query_members_are_the_command_query_file_members(command):
    help_text = command("help", "query").stdout
    section = help_text[help_text.index("Query file:"):]
    # One line per member: its name, then its option.
    assert re.findall(r"^  ([a-z_]+) +--", section, re.MULTILINE) == MEMBERS


def test_query_attributes_build_the_query_again():
    query = korvel.Query(group_by="metadata", sort_by="p95_cycles", kind=["idle", "compute"], kernel="",
                         operation_contains="x", metadata_key="block", tiles=[3, 1], phases=[2],
                         metadata=[("block", "0"), "reason"], at_offset=5, limit=2, sample_limit=1)
    assert korvel.Query(**{name: getattr(query, name) for name in MEMBERS}) == query
    assert [name for name in query.to_request()] == [name for name in MEMBERS if name in query.to_request()]

"""korvel: recorded execution profiles of many-tile processors, from Python.

Read a profile once and ask it many questions; the profile stays in C++ as
korvel's columns and the answers come back as pandas DataFrames::

    import korvel

    profile = korvel.read_profile("examples/profile.json")
    report = profile.query(kind="compute", group_by="tile",
                           sort_by="work_cycles", limit=8, sample_limit=5)
    report.groups        # one row per tile
    report.samples       # the five longest compute samples
    profile.samples()    # every sample, one row each

    db = korvel.calibrate(["run1.json", "run2.json"], target="demo", build_id="b1")
    db.measurements

    part = korvel.Partial()          # the same, one profile at a time
    part.add("run1.json")
    db = part.finish(target="demo", build_id="b1")

    c = korvel.diff("run1.json", "run2.json", group_by="kernel", limit=10)
    c.groups             # one row per kernel, base, new and change figures

Frames name one idea one way: ``tile``, ``kind``, ``kernel`` (``""`` for no
kernel), ``operation``, ``phase``, ``epoch`` are the same columns in
``Profile.samples()``, ``QueryReport.samples`` and ``QueryReport.groups``,
so they merge on them. Odd but valid input raises ``korvel.KorvelWarning``
through the ``warnings`` module. Results pickle by value; a ``Profile``
pickles as its path.

``korvel.dask`` runs queries and calibrations over many profiles on a Dask
cluster.
"""

from __future__ import annotations

import html as _html
import os as _os
from typing import Any, Callable, Iterable, Optional, Sequence, Union

from . import _korvel
from ._korvel import (
    CalibrationDatabase,
    CalibrationError,
    CalibrationStore,
    Comparison,
    KorvelWarning,
    Partial,
    Profile,
    ProfileError,
    Query,
    QueryError,
    QueryReport,
    __version__,
)

__all__ = [
    "CalibrationDatabase",
    "CalibrationError",
    "CalibrationStore",
    "Comparison",
    "KorvelWarning",
    "Partial",
    "Profile",
    "QUERY_MEMBERS",
    "ProfileError",
    "Query",
    "QueryError",
    "QueryReport",
    "__version__",
    "calibrate",
    "diff",
    "read_calibration_store",
    "read_profile",
]

PathLike = Union[str, bytes, "_os.PathLike[str]"]
Progress = Union[None, bool, Callable[[int, int], Any]]


def _check_readable(path: str) -> None:
    # Opening the file first gives the errors Python code expects:
    # FileNotFoundError, PermissionError, IsADirectoryError (all OSError).
    # A pipe is not opened here: that would take the writer's data from the reader.
    if path == "-":
        return
    import errno
    import stat

    mode = _os.stat(path).st_mode
    if stat.S_ISDIR(mode):
        raise IsADirectoryError(errno.EISDIR, _os.strerror(errno.EISDIR), path)
    if stat.S_ISREG(mode):
        with open(path, "rb"):
            pass


def _path(source: Any) -> str:
    path = _os.fsdecode(_os.fspath(source))
    return path if path == "-" else _os.path.expanduser(path)


def _progress(progress: Progress, description: str) -> tuple[Any, Optional[Callable[[], None]]]:
    """The callback for a read and what closes it afterwards."""
    if progress is None or progress is False:
        return None, None
    if progress is True:
        try:
            from tqdm.auto import tqdm
        except ImportError as error:
            raise ImportError("progress=True shows a tqdm bar: install tqdm (Debian: python3-tqdm), "
                              "or give a callable(done_bytes, total_bytes)") from error
        bar = tqdm(total=0, unit="B", unit_scale=True, desc=description)

        def advance(done: int, total: int) -> None:
            if bar.total != total:
                bar.total = total
            bar.update(done - bar.n)

        return advance, bar.close
    if not callable(progress):
        raise TypeError(f"progress takes True, None or a callable(done_bytes, total_bytes), "
                        f"got {type(progress).__name__}")
    return progress, None


def read_profile(source: Union[PathLike, Any], *, threads: int = 0, progress: Progress = None) -> Profile:
    """Reads a profile and returns a ``korvel.Profile``.

    ``source`` is a path (str, bytes or os.PathLike; ``~`` is expanded; "-"
    reads standard input) or a file-like object with ``read()`` (an open
    file, ``io.BytesIO``, ``gzip.open(...)``). A file compressed with gzip is
    recognised by its first bytes and read directly, whatever its name.

    ``threads`` caps the threads decoding the file (0: every core; give 1 or
    2 to Dask workers that share a machine). ``progress`` is a callable
    ``progress(done_bytes, total_bytes)``, called about every 64 MiB and once
    at the end, or True for a tqdm bar (tqdm must be installed).

    A missing file raises ``FileNotFoundError``, other failures to open it
    ``OSError``; a file that is not a valid profile raises
    ``korvel.ProfileError`` with the reader's message, which names the file
    and the JSON path, e.g. "run.json: tiles[0].samples[3].step.kind:
    expected one of ...". Odd but valid content (a physical tile given twice,
    samples out of order) gives ``korvel.KorvelWarning`` warnings, also kept
    in ``Profile.warnings``.

    The file is read without the GIL. Ctrl-C raises ``KeyboardInterrupt`` at
    once; the read already under way finishes in the background and is freed.
    """
    if hasattr(source, "read") and not isinstance(source, (str, bytes)) and not hasattr(source, "__fspath__"):
        name = getattr(source, "name", None)
        name = _os.fsdecode(name) if isinstance(name, (str, bytes)) else "<stream>"
        callback, close = _progress(progress, name)
        try:
            data = source.read()
            if isinstance(data, str):
                data = data.encode("utf-8", "surrogateescape")
            return _korvel._parse_profile(data, name, int(threads), callback)
        finally:
            if close:
                close()
    path = _path(source)
    _check_readable(path)
    callback, close = _progress(progress, _os.path.basename(path))
    try:
        return _korvel._read_profile(path, int(threads), callback)
    finally:
        if close:
            close()


# The query members, one (name, value, about) each: the keywords of
# Profile.query, korvel.diff and korvel.Query, in the order of korvel's query
# member table, which also gives the command its options and the query file
# reader its members. value is "word", "text", "numbers", "filters" or "number".
QUERY_MEMBERS: tuple = tuple(tuple(member) for member in _korvel._query_members)
_MEMBER_NAMES = frozenset(name for name, _, _ in QUERY_MEMBERS)
_MEMBER_ANNOTATIONS = {"word": "Optional[str]", "text": "Optional[str]", "numbers": "Optional[Iterable[int]]",
                       "filters": "Optional[Iterable[Any]]", "number": "Optional[int]"}


def _members(request: dict) -> dict:
    # None is a member's default; a name outside the table goes on to the
    # query reader, which refuses it and lists the members.
    return {name: value for name, value in request.items() if value is not None or name not in _MEMBER_NAMES}


def _query(self: Profile, query: Optional[Query] = None, /, **request: Any) -> QueryReport:
    """Answers a query: a ``korvel.Query``, or keyword arguments with the query
    file's member names and values::

        report = profile.query(kind="compute", group_by="tile",
                               sort_by="work_cycles", limit=8, sample_limit=5)

    Without arguments: every sample, grouped by kernel, most phase cycles
    first. Lists take any iterable of integers (a numpy array, a pandas Index
    or Series, a range, a generator). Returns a ``korvel.QueryReport``; a bad
    request raises ``korvel.QueryError`` naming the member. The query runs
    without the GIL, and Ctrl-C interrupts it.
    """
    return self._query(query, **_members(request))


def _samples(self: Profile, metadata: Union[bool, str, Iterable[str]] = False) -> "pandas.DataFrame":
    """Every sample as one row of a pandas DataFrame, in the profile's tile and
    sample order:

    - tile (uint32): the physical tile;
    - offset, end_offset (uint64): start and end in cycles after the
      profile's common origin, correct across counter wrap;
    - duration (uint32): cycles;
    - kind, kernel, operation: categoricals (kernel "" for no kernel);
    - phase, epoch, local_index (uint32);
    - with ``metadata=True``, one categorical per metadata name (in name
      order), or with ``metadata="block"`` / ``["block", ...]`` for the names
      given: the step's first entry of that name, missing where it has none.
      A metadata name equal to a column above gets the prefix "metadata_".

    Categoricals keep every category of the profile, also those a filtered
    frame no longer holds: group with ``groupby(..., observed=True)``.

    The columns are filled in C++ without the GIL; no Python object is made
    per sample. phase, epoch, local_index and the kind codes are not copied:
    they are read-only views of the profile's memory, which the frame keeps
    alive (``frame.copy()`` gives columns that can be changed in place).
    Each call builds a new frame.
    """
    return self._samples(metadata)


Profile.query = _query
Profile.query.__name__ = Profile.query.__qualname__ = "query"
Profile.samples = _samples
Profile.samples.__name__ = "samples"
Profile.samples.__qualname__ = "Profile.samples"
_query.__qualname__ = "Profile.query"


def calibrate(profiles: Iterable[Union[Profile, PathLike]], *, target: str, build_id: str,
              jobs: int = 0) -> CalibrationDatabase:
    """Builds a calibration database from profiles of one build: an iterable
    of ``korvel.Profile`` objects or paths (str, bytes or os.PathLike),
    mixed as you like.

    Every compute sample that names a kernel counts once; its cycles are
    divided, rounding up, by its "invocations" metadata, and it is keyed by
    kernel and by its other metadata except "reason", "value" and
    "invocations".

    Paths are read as the command reads them: ``jobs`` at a time (0: one
    per core), each added to a partial calibration and dropped, so at most
    ``jobs`` profiles are in memory at once; a ``Profile`` is used in
    place, never copied. The result equals the command's ``calibrate
    --format json``.

    Raises ``korvel.CalibrationError`` with "at least one profile is
    required" or "profile clock frequencies differ", ``korvel.ProfileError``
    for a profile that cannot be read (the first in the list), and
    ``FileNotFoundError``/``OSError`` for a path that cannot be opened. A
    profile given twice (one file under two names, or a ``Profile`` and its
    file) raises ``korvel.CalibrationError``: a profile may be counted only
    once, as in the command. Runs without the GIL; Ctrl-C raises
    ``KeyboardInterrupt`` at once.
    """
    if isinstance(profiles, (str, bytes, Profile)) or hasattr(profiles, "__fspath__"):
        raise TypeError("calibrate() takes a list of profiles or paths; wrap a single one in a list")
    items = []
    for item in profiles:
        if isinstance(item, (str, bytes)) or hasattr(item, "__fspath__"):
            item = _path(item)
            _check_readable(item)
        items.append(item)
    return _korvel._calibrate(items, target, build_id, int(jobs))


def diff(base: Union[Profile, PathLike], new: Union[Profile, PathLike], query: Optional[Query] = None, /,
         **request: Any) -> Comparison:
    """Compares two runs: answers one query over a base and a new profile
    (``korvel.Profile`` objects or paths) and matches their groups by name and
    dimensions. The query is a ``korvel.Query`` or keyword arguments as for
    ``Profile.query``; its limit keeps the groups whose sort figure changed
    most, so a group that vanished is kept if its change is among the
    largest::

        c = korvel.diff("before.json", "after.json", group_by="kernel", limit=10)
        c.groups[["name", "kernel", "status", "change_phase_cycles"]]
        c.base["profile_span_cycles"], c.new["profile_span_cycles"]

    Returns a ``korvel.Comparison`` (groups as a DataFrame, whole-report
    figures as attributes, to_dict() equal to the command's JSON). A bad
    request raises ``korvel.QueryError``, a path that cannot be read
    ``korvel.ProfileError`` (``OSError`` if it cannot be opened). Reading and
    comparing release the GIL.
    """
    request = _members(request)
    sides = []
    for side in (base, new):
        if isinstance(side, (str, bytes)) or hasattr(side, "__fspath__"):
            side = _path(side)
            _check_readable(side)
        sides.append(side)
    return _korvel._diff(sides[0], sides[1], query, **request)


def read_calibration_store(path: PathLike) -> CalibrationStore:
    """Reads a calibration store file (str, bytes or os.PathLike; ``~`` is
    expanded; "-" reads standard input), as written by ``korvel-profile
    calibrate ... -o store.json`` or ``Partial.to_store``. A file that cannot
    be opened raises ``OSError``; one that is not a valid store raises
    ``korvel.CalibrationError`` with the reader's message, "<file>: <JSON
    path>: <what>". The GIL is released while reading.
    """
    path = _path(path)
    _check_readable(path)
    return _korvel._read_calibration_store(path)


def _to_store(self: Partial, path: PathLike, *, target: str, build_id: str,
              sources: Iterable[PathLike]) -> None:
    """Writes the partial as a calibration store, as ``korvel-profile
    calibrate -o`` does: ``sources`` are the files of the profiles added, one
    per profile, in any order (their sizes and fingerprints go into the
    store, so that later merges notice a profile counted twice). The file is
    written beside the target and replaces it only once complete and synced;
    a replaced file keeps its mode and owner.

    Raises ``ValueError`` when the number of sources is not the number of
    profiles added, ``korvel.CalibrationError`` when nothing was added, a
    source cannot be read, two sources have the same contents, or the file
    cannot be written.
    """
    self._to_store(path, target, build_id, sources)


Partial.to_store = _to_store
_to_store.__name__ = "to_store"
_to_store.__qualname__ = "Partial.to_store"


# The compiled methods get Python signatures, so inspect.signature and a
# notebook's Shift-Tab show them; the wrapper calls the compiled method.
def _give_signature(cls: type, name: str, parameters: str, returns: str, static: bool = False) -> None:
    import functools
    import inspect

    compiled = cls.__dict__[name]
    compiled = compiled.__func__ if isinstance(compiled, staticmethod) else compiled
    namespace: dict = {}
    # Compiled with this module's future import, so the annotation is the name as text.
    exec(f"def {name}({parameters}) -> {returns}: pass", {}, namespace)

    @functools.wraps(compiled)
    def method(*args: Any, **kwargs: Any) -> Any:
        return compiled(*args, **kwargs)

    method.__signature__ = inspect.signature(namespace[name])
    method.__qualname__ = f"{cls.__name__}.{name}"
    setattr(cls, name, staticmethod(method) if static else method)


for _cls, _name, _parameters, _returns, _static in [
    (Partial, "add", "self, profile", "None", False),
    (Partial, "merge", "self, other", "None", False),
    (Partial, "to_bytes", "self", "bytes", False),
    (Partial, "from_bytes", "data", "Partial", True),
    (Partial, "finish", "self, *, target, build_id", "CalibrationDatabase", False),
    (Query, "to_request", "self", "dict", False),
    (QueryReport, "to_dict", "self", "dict", False),
    (CalibrationDatabase, "to_dict", "self", "dict", False),
    (Comparison, "to_dict", "self", "dict", False),
    (CalibrationStore, "to_dict", "self", "dict", False),
    (CalibrationStore, "database", "self", "CalibrationDatabase", False),
]:
    _give_signature(_cls, _name, _parameters, _returns, _static)


# Profile.query, korvel.diff and korvel.Query list the table's members as
# keyword-only parameters, for inspect.signature, help() and Shift-Tab.
def _give_members(function: Any, leading: list, returns: Optional[str], tail: bool = True) -> None:
    import inspect

    Parameter = inspect.Parameter
    members = [Parameter(name, Parameter.KEYWORD_ONLY, default=None,
                         annotation="Union[None, str, Iterable[str]]" if name == "kind"
                         else _MEMBER_ANNOTATIONS.get(value, "Any"))
               for name, value, _ in QUERY_MEMBERS]
    rest = [Parameter("request", Parameter.VAR_KEYWORD, annotation="Any")] if tail else []
    function.__signature__ = inspect.Signature(leading + members + rest,
                                               return_annotation=returns or inspect.Signature.empty)
    if tail and function.__doc__ is not None:
        lines = "".join(f"\n        {name}: {about}" for name, _, about in QUERY_MEMBERS)
        function.__doc__ = function.__doc__.rstrip() + "\n\n    Members:" + lines + "\n"


def _positional(name: str, annotation: str, default: Any = None, has_default: bool = False) -> Any:
    import inspect

    return inspect.Parameter(name, inspect.Parameter.POSITIONAL_ONLY, annotation=annotation,
                             default=default if has_default else inspect.Parameter.empty)


_give_members(_query, [_positional("self", "Profile"), _positional("query", "Optional[Query]", None, True)],
              "QueryReport")
_give_members(diff, [_positional("base", "Union[Profile, PathLike]"), _positional("new", "Union[Profile, PathLike]"),
                     _positional("query", "Optional[Query]", None, True)], "Comparison")
_give_members(Query, [], None, tail=False)


# Short tables for notebooks, as pandas shows frames.
def _table(caption: str, rows: Sequence[tuple[str, Any]]) -> str:
    cells = "".join(f"<tr><th style='text-align:left'>{_html.escape(str(name))}</th>"
                    f"<td style='text-align:left'>{_html.escape(str(value))}</td></tr>" for name, value in rows)
    return f"<table><caption style='text-align:left'>{_html.escape(caption)}</caption>{cells}</table>"


def _profile_html(self: Profile) -> str:
    return _table(f"korvel.Profile {self.path}", [
        ("clock_hz", self.clock_hz), ("tile_count", self.tile_count), ("sample_count", self.sample_count),
        ("warnings", len(self.warnings))])


def _report_html(self: QueryReport) -> str:
    summary = _table(f"korvel.QueryReport {self.query!r}", [
        ("matched_sample_count", f"{self.matched_sample_count} of {self.sample_count}"),
        ("tile_count", self.tile_count), ("profile_span_cycles", self.profile_span_cycles),
        ("groups", len(self.groups))])
    return summary + self.groups.head(20)._repr_html_()


def _calibration_html(self: CalibrationDatabase) -> str:
    summary = _table(f"korvel.CalibrationDatabase {self.build_id} for {self.target}", [
        ("clock_hz", self.clock_hz), ("measurements", len(self))])
    return summary + self.measurements.head(20)._repr_html_()


def _comparison_html(self: Comparison) -> str:
    summary = _table(f"korvel.Comparison {self.base_file} -> {self.new_file}", [("groups", len(self))])
    return summary + self.groups.head(20)._repr_html_()


def _store_html(self: CalibrationStore) -> str:
    summary = _table(f"korvel.CalibrationStore {self.build_id} for {self.target}", [
        ("clock_hz", self.clock_hz), ("profiles", len(self.sources))])
    return summary + self.sources.head(20)._repr_html_()


Profile._repr_html_ = _profile_html
QueryReport._repr_html_ = _report_html
CalibrationDatabase._repr_html_ = _calibration_html
Comparison._repr_html_ = _comparison_html
CalibrationStore._repr_html_ = _store_html


def __getattr__(name: str):
    # korvel.dask imports Dask, which takes a while; load it on first use.
    if name == "dask":
        import importlib

        return importlib.import_module(".dask", __name__)
    raise AttributeError(f"module 'korvel' has no attribute {name!r}")

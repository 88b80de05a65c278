"""korvel: recorded execution profiles of many-tile processors, from Python.

Read a profile once and ask it many questions; the records stay in C++ and
the answers come back as pandas DataFrames::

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

``korvel.dask`` runs queries and calibrations over many profiles on a Dask
cluster.
"""

from ._korvel import (
    CalibrationDatabase,
    CalibrationError,
    CalibrationStore,
    Comparison,
    Partial,
    Profile,
    ProfileError,
    Query,
    QueryError,
    QueryReport,
    __version__,
    calibrate,
    diff,
    read_calibration_store,
    read_profile,
)

__all__ = [
    "CalibrationDatabase",
    "CalibrationError",
    "CalibrationStore",
    "Comparison",
    "Partial",
    "Profile",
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


def __getattr__(name: str):
    # korvel.dask imports Dask, which takes a while; load it on first use.
    if name == "dask":
        import importlib

        return importlib.import_module(".dask", __name__)
    raise AttributeError(f"module 'korvel' has no attribute {name!r}")

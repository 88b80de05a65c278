"""korvel on a Dask cluster: the same question, or one calibration, over many
profiles.

Each worker reads its own profiles; only paths go out and small results
(groups, partial calibrations) come back, never a profile::

    from dask.distributed import Client
    import korvel.dask

    client = Client("tcp://scheduler:8786")      # or Client() for this machine
    groups = korvel.dask.query(paths, kind="compute", group_by="kernel",
                               client=client)
    db = korvel.dask.calibrate(paths, target="demo", build_id="b1",
                               client=client)

The paths must name the same files on every worker (a shared file system).
"""

from __future__ import annotations

import os
from typing import Any, Iterable, Optional, Union

import dask
import pandas

from dask.base import tokenize

from . import CalibrationDatabase, Partial, Query, QueryError, read_profile

__all__ = ["calibrate", "query"]

PathLike = Union[str, "os.PathLike[str]"]


def _query_one(path: str, request: Query, threads: int) -> pandas.DataFrame:
    # Runs on a worker: read there, answer there, send back only the groups.
    return read_profile(path, threads=threads).query(request).groups


def query(paths: Iterable[PathLike], query: Optional[Query] = None, /, *, client: Any = None,
          threads: int = 0, **request: Any) -> pandas.DataFrame:
    """Answers one query over many profiles, one profile per task.

    The query is a ``korvel.Query`` or keyword arguments with the query file's
    member names and values, as for ``Profile.query``; it is checked here,
    before any task starts (``korvel.QueryError``). The result is one
    DataFrame: a ``profile`` column with the path as given, then the columns
    of ``QueryReport.groups``; the profiles in the order of ``paths``, each
    profile's groups in its report's order. ``limit`` applies per profile.
    No paths give an empty frame with only the ``profile`` column. The result
    holds groups only, so a query with ``sample_limit`` is refused
    (``korvel.QueryError``) rather than losing its samples.

    ``threads`` caps each task's reading threads (0: every core of the
    worker's machine; give 1 when a machine runs one worker per core).

    ``client`` is a ``dask.distributed.Client``; without one, Dask's current
    scheduler runs the tasks (the default client if one exists, otherwise
    local threads, which run in parallel since korvel releases the GIL).
    A profile that cannot be read raises ``korvel.ProfileError``.
    """
    if query is None:
        query = Query(**request)
    elif request:
        raise TypeError("korvel.dask.query takes a korvel.Query or keyword arguments, not both")
    if query.sample_limit:
        raise QueryError(f"query: sample_limit: korvel.dask.query returns groups only, so the "
                         f"{query.sample_limit} longest samples would be lost; leave sample_limit out, or "
                         f"ask korvel.read_profile(path).query(...).samples for one profile")
    names = [os.path.expanduser(os.fsdecode(os.fspath(path))) for path in paths]
    if not names:
        return pandas.DataFrame({"profile": pandas.Series([], dtype=object)})
    tasks = [dask.delayed(_query_one)(name, query, threads) for name in names]
    if client is not None:
        frames = client.gather(client.compute(tasks))
    else:
        frames = dask.compute(*tasks)
    for name, frame in zip(names, frames):
        frame.insert(0, "profile", name)
    return pandas.concat(frames, ignore_index=True)


def _partial_of(path: str, threads: int) -> bytes:
    # Runs on a worker: the profile is read there and only its partial leaves.
    part = Partial()
    part.add(read_profile(path, threads=threads))
    return part.to_bytes()


def _merge(left: bytes, right: bytes) -> bytes:
    part = Partial.from_bytes(left)
    part.merge(Partial.from_bytes(right))
    return part.to_bytes()


def calibrate(paths: Iterable[PathLike], *, target: str, build_id: str,
              client: Any = None, threads: int = 0) -> CalibrationDatabase:
    """Calibrates many profiles on a Dask cluster, one profile per task.

    Each worker reads one profile and returns its exact partial calibration
    as bytes; the partials merge pairwise in a tree of tasks on the workers,
    and only the last one comes back to finish. Merging is exact, so the
    result equals ``korvel.calibrate(paths, ...)`` and the command's
    ``calibrate --format json`` output bit for bit. No profile travels, only
    partials (one entry per key and distinct cycle value).

    ``client`` is a ``dask.distributed.Client``, e.g.
    ``Client("tcp://scheduler:8786")``; without one, Dask's current scheduler
    runs the tasks. ``threads`` caps each task's reading threads, as for
    ``query``. Raises ``korvel.CalibrationError`` with "at least one
    profile is required" for no paths and "profile clock frequencies differ"
    for profiles of different clocks, ``korvel.ProfileError`` for a profile
    that cannot be read.
    """
    names = [os.path.expanduser(os.fsdecode(os.fspath(path))) for path in paths]
    if not names:
        return Partial().finish(target=target, build_id=build_id)
    # Named keys, so a task stream shows which tasks are leaves and which merges.
    token = tokenize(names)
    level = [dask.delayed(_partial_of)(name, threads, dask_key_name=f"korvel-partial-{i}-{tokenize(name)}")
             for i, name in enumerate(names)]
    depth = 0
    while len(level) > 1:
        depth += 1
        merged = [dask.delayed(_merge)(level[i], level[i + 1],
                                       dask_key_name=f"korvel-merge-{depth}-{i}-{token}")
                  for i in range(0, len(level) - 1, 2)]
        if len(level) % 2:
            merged.append(level[-1])
        level = merged
    if client is not None:
        data = client.compute(level[0]).result()
    else:
        (data,) = dask.compute(level[0])
    return Partial.from_bytes(data).finish(target=target, build_id=build_id)

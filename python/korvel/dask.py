"""korvel on a Dask cluster: the same question over many profiles.

Each worker reads its own profiles; only paths go out and small results come
back, never a profile::

    from dask.distributed import Client
    import korvel.dask

    client = Client("tcp://scheduler:8786")      # or Client() for this machine
    groups = korvel.dask.query(paths, kind="compute", group_by="kernel",
                               client=client)

The paths must name the same files on every worker (a shared file system).
"""

from __future__ import annotations

import os
from typing import Any, Iterable, Optional, Union

import dask
import pandas

from . import Query, read_profile

__all__ = ["query"]

PathLike = Union[str, "os.PathLike[str]"]


def _query_one(path: str, request: Query) -> pandas.DataFrame:
    # Runs on a worker: read there, answer there, send back only the groups.
    return read_profile(path).query(request).groups


def query(paths: Iterable[PathLike], query: Optional[Query] = None, /, *, client: Any = None,
          **request: Any) -> pandas.DataFrame:
    """Answers one query over many profiles, one profile per task.

    The query is a ``korvel.Query`` or keyword arguments with the query file's
    member names and values, as for ``Profile.query``; it is checked here,
    before any task starts (``korvel.QueryError``). The result is one
    DataFrame: a ``profile`` column with the path as given, then the columns
    of ``QueryReport.groups``; the profiles in the order of ``paths``, each
    profile's groups in its report's order. ``limit`` applies per profile.
    No paths give an empty frame with only the ``profile`` column.

    ``client`` is a ``dask.distributed.Client``; without one, Dask's current
    scheduler runs the tasks (the default client if one exists, otherwise
    local threads, which run in parallel since korvel releases the GIL).
    A profile that cannot be read raises ``korvel.ProfileError``.
    """
    if query is None:
        query = Query(**request)
    elif request:
        raise TypeError("korvel.dask.query takes a korvel.Query or keyword arguments, not both")
    names = [os.fspath(path) for path in paths]
    if not names:
        return pandas.DataFrame({"profile": pandas.Series([], dtype=object)})
    tasks = [dask.delayed(_query_one)(name, query) for name in names]
    if client is not None:
        frames = client.gather(client.compute(tasks))
    else:
        frames = dask.compute(*tasks)
    for name, frame in zip(names, frames):
        frame.insert(0, "profile", name)
    return pandas.concat(frames, ignore_index=True)


# korvel.dask.calibrate(paths, target=, build_id=, client=None) goes here once
# the library has exact partial calibrations: each worker reads one profile and
# returns its partial as bytes, the partials merge in a tree of client.submit
# calls (the merge is exact, so the shape of the tree does not matter), and
# the last partial becomes the database, equal to korvel.calibrate(paths).

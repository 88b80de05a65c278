"""Times korvel.calibrate in one process against korvel.dask.calibrate on a
local cluster of two worker processes, over the same profiles, and checks
that both give the same database.

    for seed in 1 2 3; do
      build/tools/korvel-profile generate --seed $seed -o /tmp/big$seed.json    # 1472 x 400
    done
    PYTHONPATH=build/python /usr/bin/python3 bench/python_dask_calibrate.py /tmp/big?.json

Worker CPU is summed over both workers from their own resource usage.
"""

import resource
import sys
import time

import distributed

import korvel
import korvel.dask


def timed(label, call):
    wall, cpu = time.perf_counter(), time.process_time()
    result = call()
    print(f"{label:36s} wall {time.perf_counter() - wall:7.2f} s   this process cpu {time.process_time() - cpu:7.2f} s",
          flush=True)
    return result


def worker_cpu(client):
    return sum(client.run(lambda: sum(resource.getrusage(resource.RUSAGE_SELF)[:2])).values())


def main(paths):
    single = timed("korvel.calibrate", lambda: korvel.calibrate(paths, target="t", build_id="b"))
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True, dashboard_address=None,
                                  silence_logs=40) as cluster, distributed.Client(cluster) as client:
        before = worker_cpu(client)
        spread = timed("korvel.dask.calibrate, 2 workers",
                       lambda: korvel.dask.calibrate(paths, target="t", build_id="b", client=client))
        print(f"{'':36s} workers cpu {worker_cpu(client) - before:7.2f} s")
    print(f"same database: {spread.to_dict() == single.to_dict()}, {len(single)} measurements")


if __name__ == "__main__":
    # The guard matters: worker processes start by importing this file.
    main(sys.argv[1:])

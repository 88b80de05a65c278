"""Times korvel's Python module on one profile: read_profile, Profile.samples()
and one query, each the best of a few runs.

    build/tools/korvel-profile generate -o /tmp/big.json    # 1472 x 400
    PYTHONPATH=build/python /usr/bin/python3 bench/python_samples.py /tmp/big.json
"""

import sys
import time

import korvel


def best_of(runs, call):
    """The shortest wall time of `runs` calls, the CPU time of that call, and its result."""
    best = (float("inf"), 0.0)
    result = None
    for _ in range(runs):
        wall, cpu = time.perf_counter(), time.process_time()
        result = call()
        best = min(best, (time.perf_counter() - wall, time.process_time() - cpu))
    return best, result


def main(path):
    print("                   wall s    cpu s")
    (wall, cpu), profile = best_of(1, lambda: korvel.read_profile(path))
    print(f"read_profile      {wall:8.3f} {cpu:8.3f}   {profile}")
    (wall, cpu), frame = best_of(5, profile.samples)
    print(f"Profile.samples() {wall:8.3f} {cpu:8.3f}   {len(frame)} rows, "
          f"{frame.memory_usage(deep=False).sum() / 2**20:.0f} MiB")
    (wall, cpu), report = best_of(3, lambda: profile.query(kind="compute", group_by="tile", limit=3))
    print(f"Profile.query()   {wall:8.3f} {cpu:8.3f}   {report}")


if __name__ == "__main__":
    main(sys.argv[1])

"""Memory of korvel's Python module: peak RSS of the ways to calibrate several
profiles, and RSS after profiles are dropped or read again. Each case runs
in a fresh process, so one peak does not hide another.

    build/tools/korvel-profile generate --supersteps 100 -o /tmp/a.json   # ~180 MB
    build/tools/korvel-profile generate --supersteps 100 --seed 2 -o /tmp/b.json
    PYTHONPATH=build/python /usr/bin/python3 bench/python_memory.py /tmp/a.json /tmp/b.json ...
"""

import subprocess
import sys
import textwrap

CASES = {
    "calibrate(paths, jobs=1)": "korvel.calibrate(paths, target='t', build_id='b', jobs=1)",
    "calibrate(paths, jobs=2)": "korvel.calibrate(paths, target='t', build_id='b', jobs=2)",
    "Partial().add(path) loop": textwrap.dedent("""
        part = korvel.Partial()
        for path in paths:
            part.add(path)
        part.finish(target='t', build_id='b')"""),
    "calibrate([read_profile(p)])": textwrap.dedent("""
        profiles = [korvel.read_profile(p) for p in paths]
        korvel.calibrate(profiles, target='t', build_id='b')"""),
    "read: RSS held by the profile": textwrap.dedent("""
        p = korvel.read_profile(paths[0])
        print('after', rss() - base)"""),
    "read, del: RSS after": textwrap.dedent("""
        p = korvel.read_profile(paths[0])
        del p
        gc.collect()
        print('after', rss())"""),
    "read 3 times: RSS after": textwrap.dedent("""
        for _ in range(3):
            p = korvel.read_profile(paths[0])
        print('after', rss())"""),
}

PRELUDE = textwrap.dedent("""
    import gc, os, resource, sys
    import korvel
    paths = sys.argv[1:]
    def rss():
        with open('/proc/self/statm') as f:
            return int(f.read().split()[1]) * os.sysconf('SC_PAGE_SIZE')
    base = rss()
""")

EPILOGUE = textwrap.dedent("""
    print('peak', resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024, 'base', base)
""")


def base_text():
    done = subprocess.run([sys.executable, "-c", PRELUDE + "print('base', base)"], capture_output=True, text=True,
                          check=True)
    return f"{int(done.stdout.split()[-1]) / 2**20:.0f} MiB after import korvel"


def main(paths):
    size = sum(__import__("os").path.getsize(p) for p in paths)
    print(f"{len(paths)} profiles, {size / 2**20:.0f} MiB of files")
    print(f"{'case':34} {'peak MiB':>9} {'after MiB':>10}   (peak of the whole process; base {base_text()})")
    for name, code in CASES.items():
        done = subprocess.run([sys.executable, "-c", PRELUDE + code + EPILOGUE, *paths],
                              capture_output=True, text=True, check=True)
        fields = done.stdout.split()
        peak = int(fields[fields.index("peak") + 1]) / 2**20
        after = fields[fields.index("after") + 1] if "after" in fields else None
        after_text = f"{int(after) / 2**20:10.0f}" if after else f"{'':>10}"
        print(f"{name:34} {peak:9.0f} {after_text}")


if __name__ == "__main__":
    main(sys.argv[1:])

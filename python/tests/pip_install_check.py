"""Installs the package as pip does, offline, into a venv that sees the
system's numpy and pandas, and imports it from there.

    pip_install_check.py SOURCE_DIR WORK_DIR PROFILE [CMAKE_BUILD_DIR]

The source is copied first (without build trees), so the check leaves the
checkout as it was. With CMAKE_BUILD_DIR, pip builds the module in that
existing tree (quick when it is built already) rather than configuring and
compiling the whole project again.
"""

import os
import pathlib
import shutil
import subprocess
import sys


def main() -> None:
    source, work, profile = (pathlib.Path(arg).resolve() for arg in sys.argv[1:4])
    environment = dict(os.environ)
    if len(sys.argv) > 4:
        environment["KORVEL_CMAKE_BUILD_DIR"] = str(pathlib.Path(sys.argv[4]).resolve())
    shutil.rmtree(work, ignore_errors=True)
    copy = work / "source"
    def ignore(folder, names):
        at_top = pathlib.Path(folder) == source
        return [name for name in names
                if name in (".git", "__pycache__", "node_modules") or name.endswith(".egg-info")
                or (at_top and (name.startswith("build") or name == "out"))]

    shutil.copytree(source, copy, ignore=ignore)
    venv = work / "venv"
    subprocess.run([sys.executable, "-m", "venv", "--system-site-packages", str(venv)], check=True)
    python = venv / "bin" / "python"
    subprocess.run([str(python), "-m", "pip", "install", "--no-build-isolation", "--no-index", "--no-deps",
                    "--disable-pip-version-check", "-q", str(copy)], check=True, cwd=work, env=environment)
    check = (
        "import importlib.metadata, korvel, sys\n"
        "assert korvel.__file__.startswith(sys.prefix), korvel.__file__\n"
        "assert importlib.metadata.version('korvel') == korvel.__version__, korvel.__version__\n"
        f"print(korvel.read_profile({str(profile)!r}))\n"
    )
    done = subprocess.run([str(python), "-c", check], check=True, cwd=work, capture_output=True, text=True)
    if "samples" not in done.stdout:
        raise SystemExit(f"unexpected output: {done.stdout}{done.stderr}")
    print(done.stdout, end="")


if __name__ == "__main__":
    main()

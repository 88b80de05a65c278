"""Installs the package as pip does, offline, into a venv that sees the
system's numpy and pandas, and imports it from there.

    pip_install_check.py SOURCE_DIR WORK_DIR PROFILE

The source is copied first (without build trees), so the check leaves the
checkout as it was.
"""

import pathlib
import shutil
import subprocess
import sys


def main() -> None:
    source, work, profile = (pathlib.Path(arg).resolve() for arg in sys.argv[1:4])
    shutil.rmtree(work, ignore_errors=True)
    copy = work / "source"
    shutil.copytree(source, copy, ignore=shutil.ignore_patterns(
        ".git", "build*", "__pycache__", "*.egg-info", "out", "node_modules"))
    venv = work / "venv"
    subprocess.run([sys.executable, "-m", "venv", "--system-site-packages", str(venv)], check=True)
    python = venv / "bin" / "python"
    subprocess.run([str(python), "-m", "pip", "install", "--no-build-isolation", "--no-index", "--no-deps",
                    "--disable-pip-version-check", "-q", str(copy)], check=True, cwd=work)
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

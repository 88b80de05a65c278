"""Builds the korvel Python package with the project's CMake build.

pip runs this through setuptools (see pyproject.toml): the extension
korvel._korvel is the CMake target _korvel, configured for the Python that
runs pip; the pure-Python files come from python/korvel. The CMake build
stays the primary one; this only calls it.

Environment: CMAKE_BUILD_PARALLEL_LEVEL (jobs, default 2) and
CMAKE_CXX_COMPILER_LAUNCHER (e.g. ccache) are passed on to CMake.
KORVEL_CMAKE_BUILD_DIR names a build tree configured with -DKORVEL_PYTHON=ON
for the same Python to build the module in, instead of configuring a new one.
"""

import os
import pathlib
import re
import shutil
import subprocess
import sys

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

ROOT = pathlib.Path(__file__).resolve().parent


def project_version() -> str:
    text = (ROOT / "CMakeLists.txt").read_text()
    match = re.search(r"project\(korvel VERSION ([0-9.]+)", text)
    if not match:
        raise RuntimeError("CMakeLists.txt names no project version")
    return match.group(1)


class CMakeBuild(build_ext):
    def build_extension(self, extension: Extension) -> None:
        given = os.environ.get("KORVEL_CMAKE_BUILD_DIR")
        build_dir = pathlib.Path(given).resolve() if given else pathlib.Path(self.build_temp).resolve() / "cmake"
        configure = [
            "cmake", "-S", str(ROOT), "-B", str(build_dir),
            "-DCMAKE_BUILD_TYPE=Release",
            "-DKORVEL_PYTHON=ON", "-DKORVEL_TOOLS=ON",
            "-DKORVEL_TESTS=OFF", "-DKORVEL_BENCHMARKS=OFF", "-DKORVEL_FUZZ=OFF",
            f"-DPython_EXECUTABLE={sys.executable}",
        ]
        if not given:
            subprocess.run(configure, check=True)
        jobs = os.environ.get("CMAKE_BUILD_PARALLEL_LEVEL", "2")
        subprocess.run(["cmake", "--build", str(build_dir), "--target", "_korvel", "-j", jobs], check=True)
        built = next((build_dir / "python" / "korvel").glob("_korvel*.so"))
        target = pathlib.Path(self.get_ext_fullpath(extension.name))
        target.parent.mkdir(parents=True, exist_ok=True)
        shutil.copyfile(built, target)


setup(
    version=project_version(),
    packages=["korvel"],
    package_dir={"": "python"},
    package_data={"korvel": ["py.typed", "*.pyi"]},
    ext_modules=[Extension("korvel._korvel", sources=[])],
    cmdclass={"build_ext": CMakeBuild},
    options={"build": {"build_base": "build-pip"}},
    zip_safe=False,
)

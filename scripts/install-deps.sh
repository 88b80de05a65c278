#!/usr/bin/env bash
# Installs the Debian packages korvel builds with, when any is missing.
# Run as root (or with sudo available). Set KORVEL_FUZZ_DEPS=1 to add clang for fuzzing.
set -euo pipefail

# libxxhash-dev: the seeded hash of the engine's tables and the calibration store's fingerprints.
packages=(g++ cmake make libgtest-dev libbenchmark-dev libsimdjson-dev libcli11-dev libfmt-dev libxxhash-dev)
# libutf8proc-dev: display widths and character categories for the command's tables.
packages+=(libutf8proc-dev)
# libmimalloc-dev: the command's allocator (2 MiB pages for the records of large profiles).
packages+=(libmimalloc-dev)
# The Python module (`import korvel`), for Debian's own python3, and its tests.
packages+=(python3-dev pybind11-dev python3-numpy python3-pandas python3-pytest python3-dask python3-distributed)
# zlib1g-dev: the module reads gzip profiles; python3-tqdm: its progress bars;
# python3-setuptools, -pip, -venv: `pip install .` of the module (pyproject.toml) and its test.
packages+=(zlib1g-dev python3-tqdm python3-setuptools python3-pip python3-venv)
# libpng-dev for the timeline pictures; chromium, its driver and python3-selenium
# for the browser test of the HTML report.
packages+=(libpng-dev chromium chromium-driver python3-selenium)
# libcpp-httplib-dev: the HTTP server of `korvel-profile serve`; pkg-config finds its flags.
packages+=(libcpp-httplib-dev pkg-config)
if [[ "${KORVEL_FUZZ_DEPS:-0}" == 1 ]]; then
  packages+=(clang-14 libclang-rt-14-dev)
fi

missing=()
for package in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" || missing+=("$package")
done
if ((${#missing[@]} == 0)); then
  exit 0
fi

echo "installing: ${missing[*]}" >&2
sudo=()
if [[ $(id -u) != 0 ]]; then sudo=(sudo); fi
export DEBIAN_FRONTEND=noninteractive
"${sudo[@]}" apt-get update -qq
"${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null

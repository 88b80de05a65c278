#!/usr/bin/env bash
# Installs the Debian packages korvel builds with, when any is missing.
# Run as root (or with sudo available). Set KORVEL_FUZZ_DEPS=1 to add clang for fuzzing.
set -euo pipefail

packages=(g++ cmake make libgtest-dev libbenchmark-dev libsimdjson-dev libcli11-dev libfmt-dev libutf8proc-dev)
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

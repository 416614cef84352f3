#!/bin/sh
# Installs, with apt-get, whatever the build and the tests need and is missing.
# With the argument "fuzz" it also installs the clang that builds the fuzz targets;
# with "browser", the Chromium that renders tarnwick map's page in its test.
set -eu
# Compiler and build tools; GoogleTest for the tests; Google Benchmark, with
# OpenSSL and zlib as its baselines (OpenSSL also cross-checks digests in the
# tests); CLI11 and nlohmann-json for the tarnwick tool; pkg-config for the
# package tests.
packages="g++ cmake ninja-build libgtest-dev libbenchmark-dev libssl-dev zlib1g-dev libcli11-dev nlohmann-json3-dev
pkg-config"
# The Python module (pybind11, Debian's interpreter and headers), its tests
# (pytest, Hypothesis, NumPy buffers) and its stubs (mypy's stubgen and stubtest).
packages="$packages python3 python3-dev pybind11-dev python3-pytest python3-hypothesis python3-numpy mypy"
# man (man -l) for the package test that reads the installed manual page.
packages="$packages man-db"
if [ "${1:-}" = "fuzz" ]; then
  packages="$packages clang-19 libclang-rt-19-dev"
fi
if [ "${1:-}" = "browser" ]; then
  packages="$packages chromium"
fi
missing=""
for p in $packages; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing="$missing $p"
done
if [ -n "$missing" ]; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  # shellcheck disable=SC2086
  apt-get install -y -qq --no-install-recommends $missing
fi

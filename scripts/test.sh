#!/usr/bin/env bash
# Builds everything (dev preset: ASan + UBSan, warnings as errors) and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh
jobs=$(nproc)
cmake --preset dev
cmake --build --preset dev -j "$jobs"
# The tests spend much of their time waiting (on a browser, a stand-in's held reply, a timer): on a small
# machine two of them share a core.
test_jobs=$(( jobs < 4 ? 4 : jobs ))
ctest --preset dev -j "$test_jobs"

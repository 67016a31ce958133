#!/usr/bin/env bash
# Builds the program and starts it. Without a display it starts the headless host instead of the
# window and prints the address of the page.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh
cmake --preset dev
cmake --build --preset dev -j "$(nproc)"
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "[run] no display: starting the headless host; open the printed address in a browser" >&2
  set -- --headless "$@"
fi
# GTK and WebKit keep allocations until exit by design.
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=0}"
# JavaScriptCore trips a false vptr report in the sanitizer build.
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-suppressions=$PWD/tests/window/ubsan.supp}"
exec ./build/dev/bin/nuvra_ai_assistant "$@"

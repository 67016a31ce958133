#!/usr/bin/env bash
# Builds the program and starts it. Without a display it starts the headless host instead of the
# window and prints the address of the page. Only what the run needs is built: the program (with its
# embedded page), the local cloud stand-in and our officecli; the sidecars are scripts linked in place.
# Tests, benchmarks and the header check are built by scripts/test.sh.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh
cmake --preset dev
cmake --build --preset dev -j "$(nproc)" --target nuvra_ai_assistant nuvra_local_cloud nuvra_officecli
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "[run] no display: starting the headless host; open the printed address in a browser" >&2
  set -- --headless "$@"
  # The session token lives in the desktop's Secret Service; a machine without a session bus has none,
  # so this development run keeps it in memory instead (signed out again when the program ends).
  if [ -z "${DBUS_SESSION_BUS_ADDRESS:-}" ]; then
    echo "[run] no session bus: the sign-in is kept in memory for this run only" >&2
    set -- --credentials memory "$@"
  fi
fi
# GTK and WebKit keep allocations until exit by design.
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=0}"
# JavaScriptCore trips a false vptr report in the sanitizer build.
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-suppressions=$PWD/tests/window/ubsan.supp}"
# The dev build talks to the local cloud stand-in on https://127.0.0.1:18443. A stand-in of this build that
# already answers there (one that an earlier run still going started, say the run a link is handed to) is
# used as it is and left to that run; otherwise this run starts one, which runs as long as the program.
# Only this build's stand-in holds the key of the certificate the check trusts.
cloud_url=https://127.0.0.1:18443
if NODE_EXTRA_CA_CERTS=build/dev/local_cloud/cert.pem CLOUD_URL="$cloud_url" node -e '
    fetch(process.env.CLOUD_URL + "/api/cloud/downloads/assistant/latest", { signal: AbortSignal.timeout(5000) })
      .then((response) => process.exit(response.ok ? 0 : 1), () => process.exit(1));'; then
  echo "[run] using the local cloud stand-in an earlier run started at $cloud_url; it ends with that run" >&2
else
  mkdir -p build/dev/local_cloud/state
  coproc CLOUD { exec ./build/dev/bin/nuvra_local_cloud --state build/dev/local_cloud/state; }
  # Bash unsets CLOUD_PID once the stand-in has ended, so the clean-up keeps its own copy.
  cloud_pid="$CLOUD_PID"
  trap 'kill "$cloud_pid" 2>/dev/null || true' EXIT
  if ! read -r -t 20 ready <&"${CLOUD[0]}" || [[ "$ready" != NUVRA_LOCAL_CLOUD_URL=* ]]; then
    echo "[run] the local cloud stand-in did not start on 127.0.0.1:18443 (its reason, if it gave one, is above)" >&2
    exit 1
  fi
  cloud_url="${ready#NUVRA_LOCAL_CLOUD_URL=}"
  echo "[run] local cloud stand-in at $cloud_url; its replies are canned, no model is called" >&2
fi
# A demo account to sign in with, created once; its password is random and kept only in that file.
demo=build/dev/local_cloud/state/demo-account
if [ ! -s "$demo" ]; then
  password="$(od -An -N12 -tx1 /dev/urandom | tr -d ' \n')"
  NODE_EXTRA_CA_CERTS=build/dev/local_cloud/cert.pem CLOUD_URL="$cloud_url" DEMO_PASSWORD="$password" node -e '
    const body = { email: "demo@nuvra.local", password: process.env.DEMO_PASSWORD, name: "演示店主",
                   agreement_accepted: true, agreement_version: "2026-08-v2" };
    fetch(process.env.CLOUD_URL + "/api/cloud/auth/register",
          { method: "POST", headers: { "content-type": "application/json" }, body: JSON.stringify(body) })
      .then((response) => process.exit(response.ok ? 0 : 1), () => process.exit(1));' &&
    (umask 077 && printf 'email: demo@nuvra.local\npassword: %s\n' "$password" > "$demo")
fi
[ -s "$demo" ] && echo "[run] sign in with the demo account in $demo" >&2
./build/dev/bin/nuvra_ai_assistant "$@"

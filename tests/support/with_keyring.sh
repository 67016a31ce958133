#!/usr/bin/env bash
# Runs a command inside a private session bus with an unlocked GNOME Keyring, so that the Secret
# Service tests talk to a real keyring and never to the developer's own.
set -euo pipefail
if [ -z "${NUVRA_KEYRING_INNER:-}" ]; then
  export NUVRA_KEYRING_INNER=1
  exec dbus-run-session -- "$0" "$@"
fi
XDG_RUNTIME_DIR=$(mktemp -d)
HOME=$(mktemp -d)
export XDG_RUNTIME_DIR HOME
trap 'rm -rf "$XDG_RUNTIME_DIR" "$HOME"' EXIT
eval "$(printf 'nuvra-test' | gnome-keyring-daemon --unlock --components=secrets)"
export GNOME_KEYRING_CONTROL
# Wait until the daemon answers on the bus.
for _ in $(seq 1 50); do
  if dbus-send --session --print-reply --dest=org.freedesktop.DBus / org.freedesktop.DBus.NameHasOwner \
      string:org.freedesktop.secrets 2>/dev/null | grep -q 'boolean true'; then
    break
  fi
  sleep 0.1
done
exec "$@"

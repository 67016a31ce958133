#!/usr/bin/env bash
# Installs everything the build, the program and the tests need on a Debian 12 machine.
# Idempotent: packages already present are not touched, and npm folders are only
# reinstalled when their lock file changed.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(
  # build
  cmake ninja-build g++ pkg-config nodejs ccache
  # libraries
  libsqlite3-dev libcurl4-openssl-dev nlohmann-json3-dev libssl-dev libzip-dev libpugixml-dev
  libqpdf-dev libpoppler-cpp-dev libxlsxwriter-dev libvips-dev libbrotli-dev libgtk-3-dev
  libwebkit2gtk-4.1-dev libsecret-1-dev libglib2.0-dev libcpp-httplib-dev libfmt-dev
  libgtest-dev libgmock-dev libbenchmark-dev libfreexl-dev
  # run and test
  ffmpeg xvfb xauth dbus gnome-keyring chromium json-schema-test-suite openssl qpdf
  poppler-utils sqlite3 fonts-noto-cjk python3 libx11-dev libxtst-dev
  # benchmark baselines (archives, images)
  zip unzip libarchive-tools libvips-tools
)
# Debian's npm conflicts with a Node.js that already brings its own npm.
command -v npm >/dev/null 2>&1 || packages+=(npm)

missing=()
for p in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${db:Status-Status}' "$p" 2>/dev/null || true)
  [ "$status" = "installed" ] || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "[setup] installing: ${missing[*]}"
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get update
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y --no-install-recommends "${missing[@]}"
fi

# npm folders: reinstall only when the lock file changed since the last install.
while IFS= read -r lock; do
  dir=$(dirname "$lock")
  stamp="$dir/node_modules/.nuvra-lock.sha256"
  want=$(sha256sum "$lock" | cut -d' ' -f1)
  if [ ! -f "$stamp" ] || [ "$(cat "$stamp")" != "$want" ]; then
    echo "[setup] npm ci in $dir"
    (cd "$dir" && npm ci --no-audit --no-fund --loglevel=error)
    echo "$want" > "$stamp"
  fi
done < <(find . -name package-lock.json -not -path '*/node_modules/*' -not -path './build*' | sort)

#!/usr/bin/env bash
# Installs the Debian packages (and npm packages for tests) that are missing.
# Fast on a second run: apt-get runs only when something is missing.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)

pkgs=(
  build-essential g++ cmake ninja-build pkg-config clang-format
  libsqlite3-dev nlohmann-json3-dev libtomlplusplus-dev libcurl4-openssl-dev
  libpcre2-dev libicu-dev uuid-dev libspdlog-dev libfmt-dev libarchive-dev libssl-dev
  libgtest-dev libgmock-dev libbenchmark-dev libcpp-httplib-dev
  nodejs
  libgtk-3-dev libwebkit2gtk-4.1-dev libbrotli-dev libx11-dev libxtst-dev xvfb xauth xdg-utils
  bubblewrap libseccomp-dev
  tmux dbus-daemon dbus-bin x11-utils python3
  chromium fonts-noto-cjk fonts-noto-color-emoji
)
missing=()
for p in "${pkgs[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
# npm ships inside nodesource's nodejs; Debian's nodejs needs the npm package.
if ! command -v npm >/dev/null 2>&1; then missing+=(npm); fi
if [ ${#missing[@]} -gt 0 ]; then
  echo "installing: ${missing[*]}"
  SUDO=""; [ "$(id -u)" -eq 0 ] || SUDO=sudo
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# npm packages used by tests live in testing/npm (package.json there).
if [ -f "$here/testing/npm/package.json" ]; then
  if [ ! -d "$here/testing/npm/node_modules" ] || \
     [ "$here/testing/npm/package.json" -nt "$here/testing/npm/node_modules" ]; then
    (cd "$here/testing/npm" && npm install --no-audit --no-fund --loglevel=error && touch node_modules)
  fi
fi

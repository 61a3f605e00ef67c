#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need; quiet when all are present.
# icewm, openbox, fluxbox and xfwm4 (with dbus for its session) are the window managers the desktop
# tests run the program under; xdotool its real pointer and keyboard, wmctrl what a window
# manager's own keys and menu ask of it.
# python3-fusepy and fuse3 serve the tests' FUSE mounts (run by /usr/bin/python3, unmounted by fusermount3).
# With --fuzz it also installs the clang and libFuzzer runtime that the fuzz targets build with.
set -euo pipefail
packages=(cmake ninja-build g++ libgtest-dev libgmock-dev libbenchmark-dev libpoco-dev
          libzstd-dev libpng-dev zlib1g-dev libboost-dev libicu-dev ccache libssl-dev
          media-types libgsf-bin python3-olefile openssl grammalecte-cli chromium nodejs xvfb x11-utils
          libx11-dev libfreetype-dev fonts-dejavu-core icewm openbox fluxbox xfwm4 dbus wmctrl xdotool
          python3-fusepy fuse3)
# npm ships with some builds of nodejs; Debian's own comes as a package of its own.
command -v npm >/dev/null 2>&1 || packages+=(npm)
if [ "${1:-}" = "--fuzz" ]; then
  packages+=(clang-19 libclang-rt-19-dev)
fi
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  sudo_cmd=""
  [ "$(id -u)" -eq 0 ] || sudo_cmd="sudo"
  $sudo_cmd apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo_cmd apt-get install -y -qq "${missing[@]}" >/dev/null
fi
# The browser tests' driver, from the npm registry into node_modules/ of the checkout.
root=$(cd "$(dirname "$0")/.." && pwd)
if [ ! -f "$root/node_modules/.package-lock.json" ] || [ "$root/package-lock.json" -nt "$root/node_modules/.package-lock.json" ]; then
  (cd "$root" && npm ci --no-audit --no-fund --loglevel=error >/dev/null)
fi

#!/usr/bin/env bash
# Installs every Debian 12 package the build, the demo and the test suite need.
set -euo pipefail

PACKAGES=(
  build-essential cmake pkg-config git
  libwxgtk3.2-dev libgtk-3-dev libssl-dev openssl nlohmann-json3-dev libp11-kit-dev
  libgtest-dev libgmock-dev libbenchmark-dev time libx11-dev libxdamage-dev libxtst-dev
  clang libclang-rt-14-dev clang-format
  softhsm2 opensc
  xvfb openbox xdotool wmctrl x11-utils imagemagick
  python3 nodejs
  dbus dbus-x11 at-spi2-core python3-pyatspi gir1.2-atspi-2.0
  chromium chromium-driver firefox-esr
  lintian devscripts
)

missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

if ((${#missing[@]})); then
  SUDO=""
  [[ $(id -u) -ne 0 ]] && SUDO="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

#!/usr/bin/env bash
# Installs every Debian package the project builds and tests with. Safe to run again.
set -euo pipefail

packages=(
  # build
  g++ cmake ninja-build pkg-config
  # core libraries
  libboost1.81-dev libcurl4-openssl-dev libssl-dev nlohmann-json3-dev liblwip-dev
  libc-ares-dev libgtest-dev libgmock-dev
  # desktop program
  libgtk-3-dev libwebkit2gtk-4.1-dev libayatana-appindicator3-dev libnotify-dev libbrotli-dev libpng-dev
  # end-to-end tests and benchmarks
  wireguard-go wireguard-tools iproute2 nftables iperf3 iputils-ping wrk curl python3 procps
  dnsmasq microsocks xvfb xauth dbus dbus-x11 chromium libx11-dev libxtst-dev util-linux
  # unit tests: the API caller lookup of macOS runs lsof
  lsof
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if ((${#missing[@]})); then
  sudo=""; [ "$(id -u)" -eq 0 ] || sudo="sudo"
  $sudo apt-get -o DPkg::Lock::Timeout=900 update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get -o DPkg::Lock::Timeout=900 install -y -qq \
    --no-install-recommends "${missing[@]}"
fi

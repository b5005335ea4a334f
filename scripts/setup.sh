#!/usr/bin/env bash
# Installs the Debian 12 packages that building, running and testing need. Idempotent.
set -euo pipefail
PKGS=(build-essential cmake ninja-build pkg-config
      tcl8.6-dev tk8.6-dev libasio-dev libzip-dev zlib1g-dev nlohmann-json3-dev libssl-dev
      libisal-dev
      libsqlite3-dev libpq-dev  # the line's record stores
      postgresql  # the record store tests start a server of their own
      libcli11-dev dpkg-dev file desktop-file-utils help2man
      libgtest-dev libgmock-dev libbenchmark-dev
      xvfb xauth fonts-noto-cjk fonts-symbola
      g++-mingw-w64-x86-64-posix libz-mingw-w64-dev  # the Windows compile check
      clang-14 libclang-rt-14-dev  # the fuzz build (libFuzzer)
      clang-format-14  # the format check
      qt6-base-dev qt6-connectivity-dev
      libsdbus-c++-dev dbus-daemon)  # the BlueZ look-alike of the tests and its private bus
missing=()
for p in "${PKGS[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
    SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO=sudo
    $SUDO env DEBIAN_FRONTEND=noninteractive apt-get update -qq
    $SUDO env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

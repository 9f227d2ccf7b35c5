#!/usr/bin/env bash
# Installs every Debian package the build, the launcher and the tests need. Idempotent.
set -euo pipefail

packages=(
    # build
    build-essential cmake ninja-build pkg-config git
    libgtest-dev libgmock-dev libbenchmark-dev
    nlohmann-json3-dev libcurl4-openssl-dev libssl-dev libbz2-dev libpng-dev zlib1g-dev libarchive-dev
    libglib2.0-dev libglib2.0-bin libsecret-1-dev libgtk-3-dev libwebkit2gtk-4.1-dev libsoup-3.0-dev
    # style gate (tools/lint.sh)
    clang-format clang-tidy
    # test tools
    bsdiff openssl python3 unzip libarchive-tools curl
    xvfb xauth xdotool x11-utils imagemagick dbus dbus-x11 gnome-keyring openbox
    chromium woff2
    wine wine64 mingw-w64
)

# node and npm usually come with the machine image, and Debian's npm conflicts with that node:
# take Debian's only when there is no node at all.
if ! command -v node >/dev/null 2>&1; then
    packages+=(nodejs npm)
fi

missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done

if ((${#missing[@]})); then
    export DEBIAN_FRONTEND=noninteractive
    sudo=()
    if ((EUID != 0)); then
        sudo=(sudo -E)
    fi
    "${sudo[@]}" apt-get update -qq
    "${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" </dev/null
fi

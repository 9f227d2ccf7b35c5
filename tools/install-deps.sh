#!/usr/bin/env bash
# Installs every Debian package the build, the launcher and the tests need. Idempotent.
set -euo pipefail

# Two groups, so the build can start while the test tools still install (tools/test.sh does):
#   install-deps.sh          both groups
#   install-deps.sh build    what configuring and building needs
#   install-deps.sh test     what the tests and the style gate need on top
group="${1:-all}"
case "$group" in
    all | build | test) ;;
    *)
        echo "install-deps.sh: unknown group $group (use build or test)" >&2
        exit 2
        ;;
esac

build_packages=(
    build-essential cmake ninja-build pkg-config git
    libgtest-dev libgmock-dev libbenchmark-dev
    nlohmann-json3-dev libcurl4-openssl-dev libssl-dev libbz2-dev libpng-dev zlib1g-dev libarchive-dev
    libglib2.0-dev libglib2.0-bin libsecret-1-dev libgtk-3-dev libwebkit2gtk-4.1-dev libsoup-3.0-dev
    # the stand-in game of the tests is cross-compiled by the build
    mingw-w64
)
test_packages=(
    # style gate (tools/lint.sh)
    clang-format clang-tidy
    # test tools
    bsdiff openssl python3 unzip libarchive-tools curl
    # GNU time: the peak memory of a command started from a large test process
    time
    xvfb xauth xdotool x11-utils imagemagick dbus dbus-x11 gnome-keyring openbox
    chromium woff2
    # colour emoji, so the page's symbols (notices, community buttons) never show as boxes
    fonts-noto-color-emoji
    wine wine64
    # the self-update's tests build packages with the real makepkg and install them with the real pacman
    pacman-package-manager makepkg fakeroot zstd
)

packages=()
[[ $group == test ]] || packages+=("${build_packages[@]}")
[[ $group == build ]] || packages+=("${test_packages[@]}")

# node and npm usually come with the machine image, and Debian's npm conflicts with that node:
# take Debian's only when there is no node at all (with the build group: the browser tests' packages install
# beside the build).
if [[ $group != test ]] && ! command -v node >/dev/null 2>&1; then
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
    # Package lists fetched within the hour (by the other group, say) are fresh enough.
    if [[ -z $(find /var/lib/apt/lists -maxdepth 1 -name '*_Packages*' -mmin -60 -print -quit 2>/dev/null) ]]; then
        "${sudo[@]}" apt-get update -qq
    fi
    "${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" </dev/null
fi

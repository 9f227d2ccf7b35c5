#!/usr/bin/env bash
# Installs the Debian packages the launcher, its tests and its demo need, by group. Idempotent.
set -euo pipefail

# Groups, any number of them (tools/test.sh installs build first, then test beside the build):
#   install-deps.sh            build and test
#   install-deps.sh run        what building and running the launcher on a player's machine needs (tools/run.sh)
#   install-deps.sh build      run, and what building the tests needs
#   install-deps.sh test       what running the tests and the style gate needs on top
#   install-deps.sh demo       what the demo run needs on top of run (tools/run.sh --demo)
#   install-deps.sh --print GROUP...   the packages of those groups, one a line, and nothing installed
print=0
if [[ ${1:-} == --print ]]; then
    print=1
    shift
fi
groups=("$@")
((${#groups[@]})) || groups=(build test)
for g in "${groups[@]}"; do
    case "$g" in
        all) groups+=(build test) ;;
        run | build | test | demo) ;;
        *)
            echo "install-deps.sh: unknown group $g (use run, build, test or demo)" >&2
            exit 2
            ;;
    esac
done
wants() {
    local g
    for g in "${groups[@]}"; do
        [[ $g == "$1" ]] && return 0
    done
    return 1
}

# The launcher's build; its libraries come with their development packages.
run_packages=(
    build-essential cmake ninja-build pkg-config
    nlohmann-json3-dev libcurl4-openssl-dev libssl-dev libbz2-dev libpng-dev zlib1g-dev libarchive-dev
    libglib2.0-dev libglib2.0-bin libsecret-1-dev libgtk-3-dev libwebkit2gtk-4.1-dev libsoup-3.0-dev
)
build_packages=(
    git libgtest-dev libgmock-dev libbenchmark-dev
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
demo_packages=(
    # the stand-in game, cross-compiled by the demo's build and played under the real wine
    mingw-w64 wine wine64
    # the demo's own session bus and keyring, so the player's are never touched
    dbus gnome-keyring
)

packages=()
if wants run || wants build || wants demo; then packages+=("${run_packages[@]}"); fi
if wants build; then packages+=("${build_packages[@]}"); fi
if wants test; then packages+=("${test_packages[@]}"); fi
if wants demo; then packages+=("${demo_packages[@]}"); fi

# node and npm usually come with the machine image, and Debian's npm conflicts with that node:
# take Debian's only when there is no node at all (with the build group: the browser tests' packages install
# beside the build).
if wants build && ! command -v node >/dev/null 2>&1; then
    packages+=(nodejs npm)
fi

if ((print)); then
    printf '%s\n' "${packages[@]}" | sort -u
    exit 0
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

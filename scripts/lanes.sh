# Sourced by the platform lanes (scripts/platforms.sh runs them): Debian
# packages installed once when missing, and where the lanes keep what they
# set up once (a CPython, a foreign root, a toolchain: $nimbra_cache).
# shellcheck shell=bash
source "$(dirname "${BASH_SOURCE[0]}")/python.sh"
mkdir -p "$nimbra_cache"

# lane_apt PACKAGE...: installs those of Debian's packages not yet installed
# (as root; otherwise names them and fails).
lane_apt() {
    local missing=() package
    for package in "$@"; do
        dpkg-query -W -f '${Status}' "$package" 2>/dev/null | grep -q 'ok installed' || missing+=("$package")
    done
    [ "${#missing[@]}" = 0 ] && return 0
    if [ "$(id -u)" != 0 ]; then
        echo "this lane needs Debian's ${missing[*]}: install them, or run as root" >&2
        return 1
    fi
    echo "Installing ${missing[*]} from Debian's archive ..." >&2
    apt-get update -qq >/dev/null
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
}

# The Debian mirror this host's own apt sources name.
lane_mirror() {
    local mirror
    mirror="$(grep -hoE 'https?://[^ ]+/debian/?( |$)' /etc/apt/sources.list.d/*.sources /etc/apt/sources.list \
        2>/dev/null | head -1 | tr -d ' ')"
    echo "${mirror:-http://deb.debian.org/debian}"
}

# lane_apt_trixie DIR ARGS...: apt-get with Debian 13's sources (deb-src
# too), its lists and cache kept in DIR, so that the host's own stay as
# they are.
lane_apt_trixie() {
    local dir="$1"
    shift
    mkdir -p "$dir/lists/partial" "$dir/cache/archives/partial" "$dir/parts"
    printf 'deb-src [signed-by=/usr/share/keyrings/debian-archive-trixie-stable.gpg] %s trixie main\n' \
        "$(lane_mirror)" >"$dir/sources.list"
    apt-get -o Dir::Etc::SourceList="$dir/sources.list" -o Dir::Etc::SourceParts="$dir/parts" \
        -o Dir::State::Lists="$dir/lists" -o Dir::Cache="$dir/cache" \
        -o Acquire::Check-Valid-Until=false -o Acquire::Check-Date=false -o APT::Sandbox::User=root "$@"
}

# The CPython 3.13 source of Debian 13's python3.13 package, downloaded once
# into the cache; prints the tarball's path.
lane_cpython_source() {
    local tarball
    tarball="$(find "$nimbra_cache/cpython" -name 'python3.13_*.orig.tar.xz' 2>/dev/null | head -1)"
    if [ -z "$tarball" ]; then
        lane_apt debian-archive-keyring
        echo "Downloading the CPython 3.13 source of Debian 13's python3.13 package (once) ..." >&2
        rm -rf "$nimbra_cache/cpython"
        mkdir -p "$nimbra_cache/cpython"
        lane_apt_trixie "$nimbra_cache/cpython/apt" update -qq
        (cd "$nimbra_cache/cpython" && lane_apt_trixie "$nimbra_cache/cpython/apt" source --download-only -qq python3.13 >/dev/null)
        rm -rf "$nimbra_cache/cpython/apt"
        tarball="$(find "$nimbra_cache/cpython" -name 'python3.13_*.orig.tar.xz' | head -1)"
    fi
    echo "$tarball"
}

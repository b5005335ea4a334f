#!/usr/bin/env bash
# check_windows.sh [FILE...] — compiles the sources that have Windows branches for Windows
# (x86_64, Debian's MinGW-w64 g++, C++20, -fsyntax-only), so a Windows branch that does not
# even compile is caught on this machine. Without arguments it checks every .cpp/.hpp under
# src/ and tests/ that tests _WIN32.
#
# Headers: the Windows API, the C and C++ libraries and zlib are MinGW-w64's own (Debian
# ships them). Tcl/Tk, libzip, asio, nlohmann-json, OpenSSL, GoogleTest and the X11 headers
# that tk.h includes have no Windows build in Debian; their portable headers are taken from
# this system's /usr/include through a private include folder that holds only them, so no
# other Linux header can leak into the check. Nothing is linked.
set -euo pipefail
cd "$(dirname "$0")/.."

CXX=${MINGW_CXX:-x86_64-w64-mingw32-g++-posix}  # posix threads: std::thread, std::mutex
command -v "$CXX" >/dev/null || { echo "check_windows: $CXX missing (scripts/setup.sh)" >&2; exit 1; }

inc=$(mktemp -d)
trap 'rm -rf "$inc"' EXIT
multiarch=/usr/include/$(gcc -print-multiarch)
link_header() { [ -e "$1" ] || { echo "check_windows: $1 missing (scripts/setup.sh)" >&2; exit 1; }; ln -s "$@"; }
for h in /usr/include/{asio.hpp,asio,nlohmann,gtest,gmock,X11,zip.h,zipconf.h}; do
    link_header "$h" "$inc/"
done
# OpenSSL's public headers plus the configuration headers of this architecture.
mkdir "$inc/openssl"
for h in /usr/include/openssl/* "$multiarch"/openssl/*; do link_header "$h" "$inc/openssl/"; done

if (($#)); then
    files=("$@")
else
    mapfile -t files < <(grep -rlE --include='*.cpp' --include='*.hpp' '\b_WIN32\b' src tests | sort)
fi

flags=(-std=c++20 -fsyntax-only -Wall -Wextra -Wpedantic -Werror
       -Isrc -Itests/unit -Itests/gui -isystem "$inc" -isystem /usr/include/tcl8.6
       -DASIO_STANDALONE -DASIO_NO_DEPRECATED -D_WIN32_WINNT=0x0A00
       -DSLM_FIXTURES_DIR='""' -DSLM_SOURCE_DIR='""')
export CXX inc
check_one() {
    local f=$1 out
    # A header is checked as the one include of an otherwise empty source.
    if [[ $f == *.hpp ]]; then
        out=$(echo "#include \"$PWD/$f\"" | "$CXX" "${@:2}" -x c++ - 2>&1)
    else
        out=$("$CXX" "${@:2}" "$f" 2>&1)
    fi && { echo "windows ok: $f"; return 0; }
    printf '%s\nwindows FAILED: %s\n' "$out" "$f" >&2
    return 1
}
export -f check_one
if printf '%s\0' "${files[@]}" |
    xargs -0 -P"$(nproc)" -I{} bash -c 'check_one "$@"' _ {} "${flags[@]}"; then
    echo "check_windows: ${#files[@]} files compile for Windows"
else
    echo "check_windows: Windows branches do not compile" >&2
    exit 1
fi

#!/usr/bin/env bash
# Set-up, build and test entry point.
#   tools/dev.sh run    install what is missing, build in Release, run the sample reconstruction
#   tools/dev.sh test   install what is missing, build, run every test (Release, then the sanitizer build)
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
jobs=$(nproc 2>/dev/null || echo 8)
packages=(g++ cmake ninja-build libgtest-dev python3 python3-dev python3-numpy python3-pytest python3-scipy)

install_missing() {
    local missing=()
    for p in "${packages[@]}"; do
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    local sudo=""
    [ "$(id -u)" -ne 0 ] && sudo="sudo"
    echo "Installing: ${missing[*]}"
    $sudo apt-get install -y --no-install-recommends "${missing[@]}" ||
        { $sudo apt-get update && $sudo apt-get install -y --no-install-recommends "${missing[@]}"; }
}

# build <dir> <cmake options...>
build() {
    local dir=$1
    shift
    cmake -S "$root" -B "$dir" -G Ninja "$@" >/dev/null
    cmake --build "$dir" --parallel "$jobs"
}

run_tests() {
    local dir=$1
    ctest --test-dir "$dir" --output-on-failure --parallel "$jobs" --timeout 1200
}

case "${1:-}" in
run)
    install_missing
    build "$root/build/release" -DCMAKE_BUILD_TYPE=Release
    "$root/tools/sample.sh" "$root/build/release"
    ;;
test)
    install_missing
    build "$root/build/release" -DCMAKE_BUILD_TYPE=Release
    run_tests "$root/build/release"
    build "$root/build/sanitize" -DCMAKE_BUILD_TYPE=Debug -DVELMORA_SANITIZE=ON
    run_tests "$root/build/sanitize"
    ;;
*)
    echo "usage: tools/dev.sh run|test" >&2
    exit 2
    ;;
esac

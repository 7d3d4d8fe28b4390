#!/usr/bin/env bash
# Set-up, build and test entry point.
#   tools/dev.sh run    install what is missing, build in Release, run the sample reconstruction
#   tools/dev.sh test   install what is missing, build, run every test (Release, then the sanitizer build),
#                       then build the fuzz targets and run each for 30 seconds
#   tools/dev.sh fuzz [seconds]   build the fuzz targets and run each for that long (30 by default)
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
jobs=$(nproc 2>/dev/null || echo 8)
packages=(g++ cmake ninja-build libgtest-dev python3 python3-dev python3-numpy python3-pytest python3-scipy
    clang libclang-rt-14-dev)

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

# The libFuzzer targets of the readers, built with clang in build/fuzz and run side by side for $1 seconds
# each. New inputs that widen coverage collect in build/fuzz/corpus; any finding (crash, sanitizer report,
# leak, timeout) is saved in build/fuzz/findings and fails the run.
fuzz() {
    local seconds=$1 dir="$root/build/fuzz"
    cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DVELMORA_FUZZ=ON >/dev/null
    cmake --build "$dir" --parallel "$jobs" --target velmora_fuzz
    local targets=(ply_file ply_samples bnpts_samples text_samples envelope transform) pids=() failed=0
    for t in "${targets[@]}"; do
        rm -rf "$dir/findings/$t"
        mkdir -p "$dir/corpus/$t" "$dir/findings/$t"
        # One input that runs for a minute is a hang; shorter stalls come from a busy machine.
        "$dir/tests/fuzz/fuzz_$t" -max_total_time="$seconds" -timeout=60 -rss_limit_mb=2048 \
            -artifact_prefix="$dir/findings/$t/" "$dir/corpus/$t" "$root/tests/fuzz/corpus/$t" \
            >"$dir/findings/$t.log" 2>&1 &
        pids+=($!)
    done
    for i in "${!targets[@]}"; do
        if wait "${pids[$i]}"; then
            echo "fuzz_${targets[$i]}: $(grep -o 'Done [0-9]* runs' "$dir/findings/${targets[$i]}.log"), no finding"
        else
            failed=1
            echo "fuzz_${targets[$i]}: FINDING, see $dir/findings/${targets[$i]}.log" >&2
            tail -n 40 "$dir/findings/${targets[$i]}.log" >&2
        fi
    done
    return $failed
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
    fuzz 30
    ;;
fuzz)
    install_missing
    fuzz "${2:-30}"
    ;;
*)
    echo "usage: tools/dev.sh run|test|fuzz [seconds]" >&2
    exit 2
    ;;
esac

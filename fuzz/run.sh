#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Builds the fuzz targets with clang and runs each for a while on a copy of
# its seed corpus, after replaying the inputs that once broke it.
#
#   fuzz/run.sh [seconds per target, default 30]
#
# TESSARY_FUZZ_TARGETS (names separated by blanks) picks targets;
# TESSARY_FUZZ_BUILD_DIR moves the build (default: build-fuzz). Fails when any
# target reports a crash, a leak, a timeout, running out of memory or a
# sanitizer error. The grown corpus and any crashing input stay under
# <build>/run/<target>/; the committed corpus is never written.
set -euo pipefail

seconds=${1:-30}
fuzz_dir=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$fuzz_dir")
build=${TESSARY_FUZZ_BUILD_DIR:-$root/build-fuzz}

all_targets=(profile_fuzzer str_to_int_fuzzer dos_path_fuzzer wildcard_fuzzer mci_parser_fuzzer
             midi_file_fuzzer preset_data_fuzzer boot_picture_fuzzer disk_image_fuzzer)
read -r -a targets <<<"${TESSARY_FUZZ_TARGETS:-${all_targets[*]}}"

# Inputs longer than these add run time without reaching new code.
declare -A max_len=(
    [profile_fuzzer]=4096
    [str_to_int_fuzzer]=64
    [dos_path_fuzzer]=512
    [wildcard_fuzzer]=1024
    [mci_parser_fuzzer]=512
    [midi_file_fuzzer]=4096
    [preset_data_fuzzer]=4096
    [boot_picture_fuzzer]=1200
    [disk_image_fuzzer]=16384
)

if [[ ! -f "$build/build.ninja" ]]; then
    CC=clang CXX=clang++ cmake -S "$fuzz_dir" -B "$build" -G Ninja -DTESSARY_WERROR=ON >/dev/null
fi
cmake --build "$build" -j 2 --target "${targets[@]}"

export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:strict_string_checks=1:detect_stack_use_after_return=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
common=(-timeout=10 -rss_limit_mb=2048)

failed=()
summary=()
for target in "${targets[@]}"; do
    binary="$build/$target"
    work="$build/run/$target"
    rm -rf "$work"
    mkdir -p "$work/corpus" "$work/artifacts"

    regressions=()
    if [[ -d "$fuzz_dir/regressions/$target" ]]; then
        mapfile -t regressions < <(find "$fuzz_dir/regressions/$target" -type f | sort)
    fi
    if ((${#regressions[@]} > 0)); then
        echo "== $target: replaying ${#regressions[@]} regression input(s)"
        if ! "$binary" "${common[@]}" "${regressions[@]}" >"$work/regressions.log" 2>&1; then
            tail -n 40 "$work/regressions.log"
            failed+=("$target (regression)")
            continue
        fi
    fi

    echo "== $target: fuzzing for $seconds s"
    cp "$fuzz_dir/corpus/$target/." "$work/corpus/" -R
    options=("${common[@]}" -max_total_time="$seconds" -max_len="${max_len[$target]}"
             -artifact_prefix="$work/artifacts/" -print_final_stats=1)
    if [[ -f "$fuzz_dir/$target.dict" ]]; then
        options+=(-dict="$fuzz_dir/$target.dict")
    fi
    status=0
    "$binary" "${options[@]}" "$work/corpus" >"$work/fuzz.log" 2>&1 || status=$?
    # A recoverable sanitizer report would not change the exit status.
    if ((status != 0)) || grep -qE 'runtime error:|ERROR: (AddressSanitizer|LeakSanitizer|libFuzzer)' "$work/fuzz.log"; then
        tail -n 60 "$work/fuzz.log"
        echo "== $target FAILED (status $status); inputs in $work/artifacts"
        failed+=("$target")
        continue
    fi
    last=$(grep -E '^#[0-9]+' "$work/fuzz.log" | tail -n 1)
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$work/fuzz.log")
    summary+=("$(printf '%-20s %8s runs  %s' "$target" "$runs" "$(grep -oE 'cov: [0-9]+ ft: [0-9]+ corp: [0-9]+/[0-9]+[a-zA-Z]*' <<<"$last")")")
done

echo "== summary ($seconds s per target)"
for line in "${summary[@]}"; do
    echo "$line"
done
if ((${#failed[@]} > 0)); then
    echo "FAILED: ${failed[*]}"
    exit 1
fi
echo "all fuzz targets clean"

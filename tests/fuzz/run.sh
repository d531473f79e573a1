#!/usr/bin/env bash
# Builds the fuzz preset and runs every libFuzzer target for SECONDS each
# (default 60) on a copy of its committed corpus, so that the corpus in the
# repository only grows when inputs are added to it on purpose.
#
# Usage: tests/fuzz/run.sh [SECONDS] [TARGET...]
# Fails on any crash, time-out (5 s for one input), leak, out-of-memory
# (2048 MB) or broken check. Crash inputs and logs are kept in
# build-fuzz/fuzz-results/<target>/; a summary line per target gives the
# executions per second and the coverage reached.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
SECONDS_PER_TARGET="${1:-60}"
shift || true
if ! [[ "$SECONDS_PER_TARGET" =~ ^[0-9]+$ ]] || [ "$SECONDS_PER_TARGET" -lt 1 ]; then
    echo "tests/fuzz/run.sh: SECONDS must be a positive whole number, not '$SECONDS_PER_TARGET'" >&2
    exit 2
fi

# Target and the longest input it is given.
declare -A MAX_LEN=(
    [command]=4096
    [eoe_fragment]=8192
    [stack_input]=4096
    [ecat_master]=4096
    [ecat_long_line]=4096
    [sim_frames]=16384
)
ALL_TARGETS=(command eoe_fragment stack_input ecat_master ecat_long_line sim_frames)
TARGETS=("$@")
if [ "${#TARGETS[@]}" -eq 0 ]; then
    TARGETS=("${ALL_TARGETS[@]}")
fi
for target in "${TARGETS[@]}"; do
    if [ -z "${MAX_LEN[$target]+set}" ]; then
        echo "tests/fuzz/run.sh: no fuzz target '$target' (targets: ${ALL_TARGETS[*]})" >&2
        exit 2
    fi
done

cd "$ROOT"
cmake --preset fuzz >/dev/null
build_targets=()
for target in "${TARGETS[@]}"; do
    build_targets+=("fuzz_$target")
done
cmake --build --preset fuzz -j "$(nproc)" --target "${build_targets[@]}"

RESULTS="$ROOT/build-fuzz/fuzz-results"
WORK="$(mktemp -d "${TMPDIR:-/tmp}/gw-fuzz.XXXXXX")"
trap 'rm -rf "$WORK"' EXIT

failed=()
summary=()
for target in "${TARGETS[@]}"; do
    out="$RESULTS/$target"
    rm -rf "$out"
    mkdir -p "$out" "$WORK/$target"
    cp -r "$ROOT/fuzz/corpus/$target/." "$WORK/$target/"
    log="$out/fuzz.log"
    echo "== fuzz_$target: ${SECONDS_PER_TARGET} s, corpus of $(ls "$WORK/$target" | wc -l) inputs"
    status=0
    # -close_fd_mask=2: the code under test logs to standard error; the
    # fuzzer's own messages and the sanitizer reports still reach the log.
    "$ROOT/build-fuzz/bin/fuzz_$target" \
        -max_total_time="$SECONDS_PER_TARGET" \
        -max_len="${MAX_LEN[$target]}" \
        -timeout=5 \
        -rss_limit_mb=2048 \
        -close_fd_mask=2 \
        -print_final_stats=1 \
        -artifact_prefix="$out/" \
        "$WORK/$target" >"$log" 2>&1 || status=$?
    final="$(grep -E '^#[0-9]+[[:space:]]+DONE' "$log" | tail -n 1 || true)"
    execs="$(sed -n 's/^stat::average_exec_per_sec:[[:space:]]*//p' "$log" | tail -n 1)"
    cov="$(sed -n 's/.* cov: \([0-9]*\) ft: \([0-9]*\).*/\1 edges, \2 features/p' <<<"$final")"
    if [ "$status" -ne 0 ] || [ -z "$final" ]; then
        line="fuzz_$target: FAILED (exit $status), see $log"
        failed+=("$target")
        grep -E 'ERROR|fuzz check failed|SUMMARY|Test unit written' "$log" | head -n 20 >&2 || true
    else
        line="fuzz_$target: ${execs:-?} exec/s, coverage ${cov:-?}"
    fi
    echo "$line"
    summary+=("$line")
done

echo "== summary (${SECONDS_PER_TARGET} s per target)"
printf '%s\n' "${summary[@]}"
if [ "${#failed[@]}" -gt 0 ]; then
    echo "tests/fuzz/run.sh: failed: ${failed[*]}" >&2
    exit 1
fi

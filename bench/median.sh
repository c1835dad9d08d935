#!/usr/bin/env bash
# Medians of the transfer's own timing over several rounds, for each trio, in one run.
# usage: bench/median.sh BENCH_BINARY ROUNDS TRIO_DIR...
set -euo pipefail
bench=$1 rounds=$2
shift 2
for dir in "$@"; do
    cat "$dir/mod.mod" "$dir/ori.ori" "$dir/target.bin" >/dev/null  # warm the cache
    for _ in $(seq "$rounds"); do
        "$bench" "$dir/mod.mod" "$dir/ori.ori" "$dir/target.bin" | grep -o 'elapsed [0-9.]*' | cut -d' ' -f2
    done | sort -n | awk -v d="$dir" '{a[NR] = $1} END {printf "%s: median %s ms (min %s, max %s, %d rounds)\n", d, a[int((NR + 1) / 2)], a[1], a[NR], NR}'
    "$bench" "$dir/mod.mod" "$dir/ori.ori" "$dir/target.bin" | sed -n 's/^mismatch/  mismatch/p'
done

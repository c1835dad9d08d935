#!/usr/bin/env bash
# Flash-like 64 MiB trios (erased 0xFF and zero fill between 4 KiB data blocks, changes in the
# fill): medians of the applied and the failing transfer side by side, and their ratio.
# usage: bench/flash.sh BENCH_BINARY [ROUNDS] [DIR]
set -euo pipefail
bench=$1 rounds=${2:-21} dir=${3:-bench-data}
here=$(dirname "$0")
for fill in ff 00; do
    for kind in applied fail; do
        out=$dir/flash-$fill-$kind
        [ -f "$out/target.bin" ] || python3 "$here/make_trio.py" "$out" 64 --flash "$fill" $([ $kind = fail ] && echo --fail)
    done
    result=$(bash "$here/median.sh" "$bench" "$rounds" "$dir/flash-$fill-applied" "$dir/flash-$fill-fail")
    echo "$result"
    echo "$result" | awk '/median/ {m[++n] = $3} END {printf "  failing / applied: %.2f\n", m[2] / m[1]}'
done

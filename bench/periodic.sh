#!/usr/bin/env bash
# Periodic data made to defeat a naive search (see make_trio.py --periodic): one changed
# range of 1,000,000 bytes in 16 MiB, its context unlike the pattern in one byte at its end,
# middle or start, beside the applied transfer of a 16 MiB trio. The failing search must
# end within about twice the applied transfer.
# usage: bench/periodic.sh BENCH_BINARY [ROUNDS] [DIR]
set -euo pipefail
bench=$1 rounds=${2:-11} dir=${3:-bench-data}
here=$(dirname "$0")
[ -f "$dir/applied16/target.bin" ] || python3 "$here/make_trio.py" "$dir/applied16" 16
trios=("$dir/applied16")
for odd in end middle start; do
    trio=$dir/periodic16-$odd
    [ -f "$trio/target.bin" ] || python3 "$here/make_trio.py" "$trio" 16 --periodic 1000000 --odd "$odd"
    trios+=("$trio")
done
result=$(bash "$here/median.sh" "$bench" "$rounds" "${trios[@]}")
echo "$result"
echo "$result" | awk '/median/ {m[++n] = $3; name[n] = $1} END {for (i = 2; i <= n; i++) printf "  %s / applied: %.2f\n", name[i], m[i] / m[1]}'
for trio in "${trios[@]:1}"; do
    echo "$(basename "$trio"): $("$bench" "$trio/mod.mod" "$trio/ori.ori" "$trio/target.bin" | sed -n 's/^placement: //p')"
done

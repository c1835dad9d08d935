#!/usr/bin/env bash
# Another software version of a 64 MiB flash image (bytes inserted in two places, erased
# flash between data blocks, changes in data and in the padding): the failing transfer with
# its placement search and report, beside the applied transfer of the same size, and the
# peak memory of one run against TARGET's size; then the peak memory of the largest work
# the search takes on.
# usage: bench/version.sh BENCH_BINARY [ROUNDS] [DIR]
set -euo pipefail
bench=$1 rounds=${2:-21} dir=${3:-bench-data}
here=$(dirname "$0")
[ -f "$dir/flash-ff-applied/target.bin" ] || python3 "$here/make_trio.py" "$dir/flash-ff-applied" 64 --flash ff
[ -f "$dir/version-ff/target.bin" ] || python3 "$here/make_trio.py" "$dir/version-ff" 64 --flash ff --version
# The same version with patches in the middle of the fill, placed only by the unique data
# around them (anchors).
[ -f "$dir/version-ff-free/target.bin" ] || python3 "$here/make_trio.py" "$dir/version-ff-free" 64 --flash ff --version --free
for version in version-ff version-ff-free; do
    result=$(bash "$here/median.sh" "$bench" "$rounds" "$dir/flash-ff-applied" "$dir/$version")
    echo "$result"
    echo "$result" | awk '/median/ {m[++n] = $3} END {printf "  search and report / applied: %.2f\n", m[2] / m[1]}'
    run=$("$bench" "$dir/$version/mod.mod" "$dir/$version/ori.ori" "$dir/$version/target.bin")
    echo "$run" | sed -n 's/^placement/  placement/p'
    target_mib=$(( $(stat -c %s "$dir/$version/target.bin") / 1048576 ))
    echo "$run" | awk -v t="$target_mib" '/^peak memory/ {printf "  peak memory %s MiB: TARGET %d MiB + %.1f MiB\n", $3, t, $3 - t}'
done

# The most the search holds: 2047 ranges of 511 changed bytes, found at one offset or moved.
for kind in read version; do
    trio=$dir/most-ranges-$kind
    [ -f "$trio/target.bin" ] || python3 "$here/make_trio.py" "$trio" 64 --most-ranges "$kind"
    run=$("$bench" "$trio/mod.mod" "$trio/ori.ori" "$trio/target.bin")
    target_mib=$(stat -c %s "$trio/target.bin" | awk '{printf "%.2f", $1 / 1048576}')
    echo "most-ranges-$kind: $(echo "$run" | sed -n 's/^placement: //p')"
    echo "$run" | awk -v t="$target_mib" '/^peak memory/ {printf "  peak memory %s MiB: TARGET %s MiB + %.1f MiB\n", $3, t, $3 - t}'
done

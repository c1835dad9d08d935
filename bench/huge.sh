#!/usr/bin/env bash
# The huge-trio run: three sparse 5 GiB files (no disk cost) with changes before and past
# the 4 GiB mark, in each size mode, timed beside `cat` of the same files from a cold cache
# (as root: the page cache is dropped before each) and a warm one, with the peak memory.
# The patched copy is checked at every changed place.
# usage: bench/huge.sh BENCH_BINARY [DIR]
set -euo pipefail
bench=$(realpath "$1")
dir=${2:-bench-data/huge}
GiB=$((1 << 30))
mkdir -p "$dir"

put() { printf "$(printf '\\x%02x' "$3")" | dd of="$1" bs=1 seek="$2" conv=notrunc status=none; }
make_file() { rm -f "$1"; truncate -s "$2" "$1"; }
drop_caches() {
    if [ "$(id -u)" -eq 0 ]; then sync; echo 3 >/proc/sys/vm/drop_caches; else echo "(not root: cache not dropped)"; fi
}
ms() { local s e; s=$(date +%s%N); "$@" >/dev/null; e=$(date +%s%N); echo $(((e - s) / 1000000)); }

run_mode() {  # name len_pair len_target change_addrs...
    local name=$1 len_pair=$2 len_tgt=$3
    shift 3
    local mod=$dir/$name.mod ori=$dir/$name.ori tgt=$dir/$name.tgt checks=() offset=$((len_tgt - len_pair))
    make_file "$mod" "$len_pair"; make_file "$ori" "$len_pair"; make_file "$tgt" "$len_tgt"
    local v=17
    for a in "$@"; do
        v=$((v + 1))
        put "$mod" "$a" "$v"                        # ORI and TARGET hold 0 there, as holes do
        checks+=("$((a + offset))=$(printf '%x' "$v")")
    done
    put "$tgt" 12345 0xEE                           # TARGET differs from ORI where MOD does not
    echo "== $name: pair $len_pair bytes, TARGET $len_tgt bytes, changes at $*"
    drop_caches
    /usr/bin/time -f "transfer (cold cache): %e s, peak %M KiB" "$bench" "$mod" "$ori" "$tgt" "count=$#" "${checks[@]}"
    drop_caches
    echo "cat of the three files (cold cache): $(ms cat "$mod" "$ori" "$tgt") ms"
    /usr/bin/time -f "transfer (warm cache): %e s, peak %M KiB" "$bench" "$mod" "$ori" "$tgt" "count=$#" "${checks[@]}" |
        grep -v "^check"
    echo "cat of the three files (warm cache): $(ms cat "$mod" "$ori" "$tgt") ms"
    rm -f "$mod" "$ori" "$tgt"
}

five=$((5 * GiB))
half=$((five / 2))
run_mode same "$five" "$five" 1000 $((4 * GiB - 1)) $((4 * GiB)) $((five - 1))
[ -n "${ONLY_SAME:-}" ] || run_mode pair_at_end_of_target "$half" "$five" 1000 $((half - 1))         # lands past 4 GiB in TARGET
[ -n "${ONLY_SAME:-}" ] || run_mode target_is_end_of_pair "$five" "$half" "$half" $((4 * GiB + 7)) $((five - 1))

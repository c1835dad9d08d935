#!/usr/bin/env bash
# The command line end to end (start, read, compare, save with its flush, exit) beside the
# least any tool must do: read the three files, copy TARGET and flush the copy.
#   one 64 MiB same-size trio, and 50 TARGETs of 4 MiB in one call (medians of ROUNDS).
# usage: bench/cli.sh CLI_BINARY [ROUNDS] [DIR]
set -euo pipefail
cli=$(realpath "$1") rounds=${2:-11} dir=${3:-bench-data}
here=$(dirname "$0")
ms() { local s e; s=$(date +%s%N); "$@" >/dev/null 2>&1; e=$(date +%s%N); echo $(((e - s) / 1000000)); }
median() { sort -n | awk '{a[NR] = $1} END {print a[int((NR + 1) / 2)]}'; }

[ -f "$dir/sparse64/target.bin" ] || python3 "$here/make_trio.py" "$dir/sparse64" 64
if [ ! -f "$dir/batch4/t50.bin" ]; then
    python3 "$here/make_trio.py" "$dir/batch4" 4
    for i in $(seq -w 1 50); do cp "$dir/batch4/target.bin" "$dir/batch4/t$i.bin"; done
fi

one_cli() { "$cli" --quiet "$dir/sparse64/mod.mod" "$dir/sparse64/ori.ori" "$dir/sparse64/target.bin"; }
one_base() {
    cat "$dir/sparse64/mod.mod" "$dir/sparse64/ori.ori" "$dir/sparse64/target.bin" >/dev/null
    cp "$dir/sparse64/target.bin" "$dir/sparse64/copy.out" && sync "$dir/sparse64/copy.out"
}
batch_cli() { "$cli" --quiet "$dir/batch4/mod.mod" "$dir/batch4/ori.ori" "$dir"/batch4/t[0-9]*.bin; }
batch_base() {
    for t in "$dir"/batch4/t[0-9]*.bin; do
        cat "$dir/batch4/mod.mod" "$dir/batch4/ori.ori" "$t" >/dev/null
        cp "$t" "${t%.bin}.out" && sync "${t%.bin}.out"
    done
}

for pair in "one 64 MiB TARGET:one_cli:one_base" "50 TARGETs of 4 MiB:batch_cli:batch_base"; do
    IFS=: read -r name c b <<<"$pair"
    "$c" >/dev/null 2>&1; "$b"  # warm the cache, make the outputs exist
    cli_ms=$(for _ in $(seq "$rounds"); do ms "$c"; done | median)
    base_ms=$(for _ in $(seq "$rounds"); do ms "$b"; done | median)
    awk -v n="$name" -v c="$cli_ms" -v b="$base_ms" -v r="$rounds" \
        'BEGIN {printf "%s: ori-transfer-cli %d ms, cat + cp + sync %d ms (medians of %d): %.2fx\n", n, c, b, r, c / b}'
done

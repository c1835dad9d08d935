#!/usr/bin/env bash
# Times transfer-bench against just reading the three files (dd) and against
# listing the pair's differences (cmp -l), on warm page cache, in one run.
# usage: bench/run.sh BENCH_BINARY TRIO_DIR [ROUNDS]
set -euo pipefail
bench=$1 dir=$2 rounds=${3:-5}
mod=$dir/mod.mod ori=$dir/ori.ori tgt=$dir/target.bin

ms() { local s e; s=$(date +%s%N); "$@" >/dev/null 2>&1; e=$(date +%s%N); echo $(((e - s) / 1000000)); }
read_all() { for f in "$mod" "$ori" "$tgt"; do dd if="$f" of=/dev/null bs=64M status=none; done; }
cmp_list() { cmp -l "$mod" "$ori" | wc -l; }

cat "$mod" "$ori" "$tgt" >/dev/null  # warm the cache
echo "size per file: $(stat -c %s "$mod") bytes; rounds: $rounds"
for i in $(seq "$rounds"); do
    echo "round $i: transfer-bench $(ms "$bench" "$mod" "$ori" "$tgt") ms  dd $(ms read_all) ms  cmp-l $(ms cmp_list) ms"
done
"$bench" "$mod" "$ori" "$tgt"
/usr/bin/time -v "$bench" "$mod" "$ori" "$tgt" 2>&1 | grep -E "Maximum resident|Elapsed"

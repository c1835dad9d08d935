#!/usr/bin/env bash
# Small tunes of a real program carried onto its next release: two Debian builds of
# libssl.so.3 (bookworm, the older as ORI, the newer as TARGET), fetched once into DIR; the
# program makes the tunes, transfers each and checks where its bytes went.
# usage: bench/real_version.sh REAL_VERSION_BINARY [TUNES] [DIR]
set -euo pipefail
bin=$1 tunes=${2:-300} dir=${3:-bench-data/real}
old=3.0.17-1~deb12u2 new=3.0.22-1~deb12u2

if [ ! -f "$dir/ori.so" ] || [ ! -f "$dir/target.so" ]; then
    mkdir -p "$dir"
    listed=$(apt-cache madison libssl3 | awk -F'|' '{gsub(/ /, "", $2); print $2}' | sort -u)
    # Where the archive no longer has one of the two, the oldest and the newest it lists.
    if ! grep -qxF "$old" <<<"$listed" || ! grep -qxF "$new" <<<"$listed"; then
        echo "libssl3 $old or $new not listed; listed: $(echo $listed)" >&2
        old='' new=''
        for v in $listed; do
            if [ -z "$old" ] || dpkg --compare-versions "$v" lt "$old"; then old=$v; fi
            if [ -z "$new" ] || dpkg --compare-versions "$v" gt "$new"; then new=$v; fi
        done
        if [ -z "$old" ] || [ "$old" = "$new" ]; then
            echo "fewer than two libssl3 versions listed" >&2
            exit 1
        fi
    fi
    scratch=$(mktemp -d "$dir/fetch.XXXXXX")
    trap 'rm -rf "$scratch"' EXIT
    for v in "$old" "$new"; do
        (cd "$scratch" && apt-get download -q "libssl3=$v" 2>&1 | grep -v '^W: Download is performed unsandboxed' || true)
        deb=$(ls "$scratch"/libssl3_*"${v#*:}"_*.deb 2>/dev/null | head -n1 || true)
        [ -n "$deb" ] || { echo "apt-get download libssl3=$v gave no package" >&2; exit 1; }
        dpkg-deb -x "$deb" "$scratch/x-$v"
        so=$(find "$scratch/x-$v" -name libssl.so.3 -type f | head -n1)
        [ -n "$so" ] || { echo "no libssl.so.3 in libssl3 $v" >&2; exit 1; }
        if [ "$v" = "$old" ]; then cp "$so" "$dir/ori.so"; else cp "$so" "$dir/target.so"; fi
    done
    printf 'ORI libssl3 %s\nTARGET libssl3 %s\n' "$old" "$new" >"$dir/versions.txt"
fi

cat "$dir/versions.txt"
ls -l "$dir/ori.so" "$dir/target.so" | awk '{print "  " $NF ": " $5 " bytes"}'
"$bin" "$dir/ori.so" "$dir/target.so" "$tunes"

#!/usr/bin/env python3
"""Writes a reproducible MOD/ORI/TARGET trio for timing the transfer.

usage: make_trio.py OUT_DIR SIZE_MIB [--changed FRACTION] [--dense] [--moved N]
                   [--flash FILL [--fail | --version [--free]]] [--most-ranges read|version]
                   [--periodic WIDTH [--odd end|middle|start]] [--seed N]

The default trio changes about FRACTION of the bytes in short runs of 1 to 16
bytes, the way an edited calibration map looks. --dense changes most bytes.
TARGET equals ORI except at a few unchanged places, so the transfer succeeds.
--moved N makes TARGET another software version instead: N bytes inserted a
quarter of the way in, the rest of ORI moved up by N, so the transfer fails in
thousands of ranges and the report finds the data N bytes further on.
--flash FILL makes a flash-like image instead: 4 KiB random blocks alternating
with 4 KiB of FILL (ff for erased flash, 00 for zero fill), and 100 one-byte
changes 5 bytes into the fill after every 50th data block, where tuners put
patches into free space. With --fail TARGET holds a third value at each change,
so the transfer fails and the report searches TARGET full of padding.
With --version TARGET is another software version of the flash image instead:
300 bytes inserted a third of the way in and 200 two thirds in (TARGET keeps
ORI's size), and 100 more changes inside data blocks, so the transfer fails and
the placement search finds every changed range at its shift. --free adds 20
patches in the middle of the fill, whose surroundings are all fill: only the unique
data around them places them.
--most-ranges makes the largest work the placement search takes on, for its peak
memory: 2047 ranges of 511 changed bytes in random data, and TARGET another read
(ORI without its first 64 KiB) or another version (300 bytes inserted a third of
the way in, ORI's size kept).
--periodic WIDTH makes data that defeats a naive search: ORI repeats one 16-byte
pattern, MOD changes every 16th byte of a range of WIDTH bytes a quarter of the
way in, and ORI differs from the pattern in one byte of that range's context (at
its end, middle or start); TARGET is the pattern alone, 100 bytes longer, so the
transfer fails and every key of the context matches all over TARGET.
"""
import argparse
import os
import random


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("out_dir")
    ap.add_argument("size_mib", type=float)
    ap.add_argument("--changed", type=float, default=0.001)
    ap.add_argument("--dense", action="store_true")
    ap.add_argument("--moved", type=int, default=0)
    ap.add_argument("--flash", choices=("ff", "00"))
    ap.add_argument("--fail", action="store_true")
    ap.add_argument("--version", action="store_true")
    ap.add_argument("--free", action="store_true")
    ap.add_argument("--most-ranges", choices=("read", "version"))
    ap.add_argument("--periodic", type=int, default=0)
    ap.add_argument("--odd", choices=("end", "middle", "start"), default="end")
    ap.add_argument("--seed", type=int, default=1)
    args = ap.parse_args()

    rng = random.Random(args.seed)
    n = int(args.size_mib * 1024 * 1024)
    if args.flash:
        mod, ori, tgt = flash_trio(rng, n, int(args.flash, 16), args.fail)
        if args.version:
            mod, tgt = other_version(rng, mod, ori)
            if args.free:
                block = 4096
                for k in range(20):  # the middle of a fill block, after every 40th data block
                    mod[(k * 40 + 3) * 2 * block + block + block // 2] = int(args.flash, 16) ^ 0x42
        write(args.out_dir, mod, ori, tgt)
        return
    if args.periodic:
        pattern = rng.randbytes(16)
        ori = bytearray(pattern * (n // 16 + 1))[:n]
        tgt = bytearray(pattern * ((n + 100) // 16 + 1))[:n + 100]
        start, width = n // 4, args.periodic
        context_len = (width - 1) // 16 * 16 + 1 + 32
        odd = {"end": context_len - 1, "middle": context_len // 2, "start": 0}[args.odd]
        ori[start - 16 + odd] ^= 0xFF
        mod = bytearray(ori)
        for i in range(start, start + width, 16):
            mod[i] ^= 0x5A
        write(args.out_dir, mod, ori, tgt)
        return
    ori = bytearray(rng.randbytes(n))

    if args.most_ranges:
        mod = bytearray(ori)
        step = n // 2060
        for k in range(3, 2050):
            for i in range(k * step, k * step + 511):
                mod[i] ^= 0x5A
        if args.most_ranges == "read":
            tgt = ori[65536:]
        else:
            tgt = ori[:n // 3] + rng.randbytes(300) + ori[n // 3:n - 300]
        write(args.out_dir, mod, ori, tgt)
        return

    if args.dense:
        # Every byte flipped but one in 16, which stays as ORI.
        noise = rng.randbytes(n)
        mod = bytearray(o ^ (x | 1) for o, x in zip(ori, noise))
        for i in range(0, n, 16):
            mod[i] = ori[i]
    else:
        mod = bytearray(ori)
        target_changes = int(n * args.changed)
        done = 0
        while done < target_changes:
            at = rng.randrange(n)
            run = min(rng.randint(1, 16), n - at)
            for i in range(at, at + run):
                if mod[i] == ori[i]:
                    done += 1
                mod[i] = ori[i] ^ rng.randint(1, 255)

    tgt = bytearray(ori)
    for _ in range(64):
        i = rng.randrange(n)
        if mod[i] == ori[i]:
            tgt[i] ^= 0x5A

    if args.moved:
        quarter = n // 4
        tgt = tgt[:quarter] + bytearray(rng.randbytes(args.moved)) + tgt[quarter:n - args.moved]

    write(args.out_dir, mod, ori, tgt)


def flash_trio(rng, n, fill, fail):
    block = 4096
    ori = bytearray()
    while len(ori) < n:
        ori += rng.randbytes(block) + bytes([fill]) * block
    del ori[n:]
    mod = bytearray(ori)
    tgt = bytearray(ori)
    changes = 0
    for data_block in range(0, n // (2 * block), 50):
        at = data_block * 2 * block + block + 5
        if changes == 100 or at >= n:
            break
        mod[at] = fill ^ 0x5A
        if fail:
            tgt[at] = fill ^ 0xA5  # neither the ORI nor the MOD byte
        changes += 1
    return mod, ori, tgt


def other_version(rng, mod, ori):
    n = len(ori)
    block = 4096
    mod = bytearray(mod)
    for k in range(100):  # inside data blocks, away from the insertions
        at = (k * 37 + 11) % (n // (2 * block)) * 2 * block + 100 + k
        mod[at] = ori[at] ^ 0x3C
    third, two_thirds = n // 3 + 17, 2 * n // 3 + 29
    tgt = ori[:third] + rng.randbytes(300) + ori[third:two_thirds] + rng.randbytes(200) + ori[two_thirds:]
    return mod, tgt[:n]


def write(out_dir, mod, ori, tgt):
    os.makedirs(out_dir, exist_ok=True)
    for name, data in (("mod.mod", mod), ("ori.ori", ori), ("target.bin", tgt)):
        with open(os.path.join(out_dir, name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()

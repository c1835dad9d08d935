#!/usr/bin/env python3
"""Prints what Explorer reads from a Windows program's resources: the sizes in each icon
group, the version strings and the rights its manifest asks for, one per line
("icon-group NAME: 16 24 ...", "version KEY=VALUE", "execution-level asInvoker").

usage: pe-resources.py PROGRAM.exe
"""
import re
import struct
import sys

RT_ICON, RT_GROUP_ICON, RT_VERSION, RT_MANIFEST = 3, 14, 16, 24


def sections(pe):
    e_lfanew = struct.unpack_from("<I", pe, 0x3C)[0]
    if pe[e_lfanew:e_lfanew + 4] != b"PE\0\0":
        sys.exit("not a PE file")
    count, opt_size = struct.unpack_from("<H", pe, e_lfanew + 6)[0], struct.unpack_from("<H", pe, e_lfanew + 20)[0]
    opt = e_lfanew + 24
    magic = struct.unpack_from("<H", pe, opt)[0]
    dirs = opt + (112 if magic == 0x20B else 96)
    rsrc_rva, _ = struct.unpack_from("<II", pe, dirs + 2 * 8)
    table = opt + opt_size
    out = []
    for i in range(count):
        _, vsize, vaddr, rsize, raw = struct.unpack_from("<8sIIII", pe, table + 40 * i)
        out.append((vaddr, max(vsize, rsize), raw))
    return rsrc_rva, out


def main():
    pe = open(sys.argv[1], "rb").read()
    rsrc_rva, secs = sections(pe)

    def at(rva):
        for vaddr, size, raw in secs:
            if vaddr <= rva < vaddr + size:
                return raw + rva - vaddr
        sys.exit("address outside every section")

    base = at(rsrc_rva)

    def entries(offset):
        named, ids = struct.unpack_from("<HH", pe, base + offset + 12)
        for i in range(named + ids):
            name, target = struct.unpack_from("<II", pe, base + offset + 16 + 8 * i)
            if name & 0x80000000:
                length = struct.unpack_from("<H", pe, base + (name & 0x7FFFFFFF))[0]
                start = base + (name & 0x7FFFFFFF) + 2
                name = pe[start:start + 2 * length].decode("utf-16-le")
            yield name, target

    def leaves(offset):
        # name -> language -> data entry: (bytes)
        for name, target in entries(offset):
            for _, leaf in entries(target & 0x7FFFFFFF):
                rva, size = struct.unpack_from("<II", pe, base + leaf)
                yield name, pe[at(rva):at(rva) + size]

    by_type = {t: list(leaves(target & 0x7FFFFFFF)) for t, target in entries(0)}
    icons = {name: data for name, data in by_type.get(RT_ICON, [])}
    for name, data in by_type.get(RT_GROUP_ICON, []):
        count = struct.unpack_from("<H", data, 4)[0]
        sizes = []
        for i in range(count):
            w, h, _, _, _, _, _, icon_id = struct.unpack_from("<BBBBHHIH", data, 6 + 14 * i)
            if icon_id not in icons:
                sys.exit(f"icon group {name} names a missing icon {icon_id}")
            sizes.append(str(w or 256))
        print(f"icon-group {name}: {' '.join(sorted(sizes, key=int))}")
    for _, data in by_type.get(RT_VERSION, []):
        text = data.decode("utf-16-le", errors="replace")
        # The StringFileInfo block: keys and values as NUL-terminated UTF-16 strings.
        for key in ("CompanyName", "FileDescription", "FileVersion", "InternalName", "OriginalFilename",
                    "ProductName", "ProductVersion", "LegalCopyright"):
            i = text.find(key + "\0")
            if i < 0:
                continue
            j = i + len(key) + 1
            while j < len(text) and text[j] == "\0":
                j += 1
            print(f"version {key}={text[j:text.find(chr(0), j)]}")
    for _, data in by_type.get(RT_MANIFEST, []):
        level = re.search(rb'requestedExecutionLevel[^>]*level="([^"]+)"', data)
        if level:
            print(f"execution-level {level.group(1).decode()}")


if __name__ == "__main__":
    main()

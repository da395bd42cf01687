#!/usr/bin/env python3
"""What each library takes of a static korvu: the sizes of the executable's
symbols (llvm-nm -S), each given to the library whose archive defines that
name; what no archive named defines is libc++, musl and the compiler's
runtime. Strings and tables without a symbol of their own are counted apart,
as the difference between the sections' sum and the symbols'.

Usage: static_size.py EXECUTABLE NAME=ARCHIVE[,ARCHIVE...]...
"""
import shutil
import subprocess
import sys


def nm():
    for name in ("llvm-nm", "llvm-nm-16", "llvm-nm-14"):
        if shutil.which(name):
            return name
    sys.exit("static_size: no llvm-nm")


def symbols(path, defined_only=True):
    args = [nm(), "-S", "--defined-only" if defined_only else "", path]
    out = subprocess.run([a for a in args if a], capture_output=True, text=True).stdout
    for line in out.splitlines():
        parts = line.split()
        if len(parts) == 4:
            yield parts[3], int(parts[1], 16), parts[2]


def loaded_bytes(path):
    """The bytes of the sections that a process loads (text, data, rodata)."""
    out = subprocess.run(["readelf", "-SW", path], capture_output=True, text=True).stdout
    total = 0
    for line in out.splitlines():
        line = line.replace("[ ", "[")
        parts = line.split()
        if len(parts) > 7 and parts[0].startswith("[") and parts[2] in ("PROGBITS", "INIT_ARRAY",
                                                                          "FINI_ARRAY"):
            flags = parts[7] if not parts[7].isdigit() else ""
            if "A" in flags:
                total += int(parts[5], 16)
    return total


def main():
    executable, groups = sys.argv[1], sys.argv[2:]
    owner = {}
    names = []
    for group in groups:
        name, archives = group.split("=", 1)
        names.append(name)
        for archive in archives.split(","):
            for symbol, _, kind in symbols(archive):
                if kind.upper() in "TDRBVW":
                    owner.setdefault(symbol, name)
    rest = "libc++, musl, runtime"
    sizes = {name: 0 for name in names + [rest]}
    for symbol, size, kind in symbols(executable):
        if kind.upper() in "TDRBVW" and kind.upper() != "B":
            sizes[owner.get(symbol, rest)] += size
    counted = sum(sizes.values())
    loaded = loaded_bytes(executable)
    sizes["strings, tables, unwind data"] = max(loaded - counted, 0)
    print(f"{'part':<30} {'bytes':>10} {'share':>7}")
    for name, size in sorted(sizes.items(), key=lambda item: -item[1]):
        print(f"{name:<30} {size:>10} {size / loaded:>7.1%}")
    print(f"{'loaded sections':<30} {loaded:>10}")


if __name__ == "__main__":
    main()

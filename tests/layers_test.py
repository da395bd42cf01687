#!/usr/bin/env python3
"""korvu's includes run one way: down the layers, never across the wings.

Usage: layers_test.py SOURCE_DIR

Every korvu and quirel source but the tests is checked against the table
below: the layer a file belongs to says which of korvu's headers it may
include. An include that runs against it is named with its file and line,
and the test fails. Tests may include what they need: a wing's test can run
its code through the cycle.
"""
import pathlib
import re
import sys

# What each of korvu's own layers may include, by layer. The base is what
# everything stands on; each wing uses the base and the network wing; the
# cycle knows the base alone (the Provider and CycleReport interfaces among
# it); start-up (the command line, the platform, the service manager) knows
# the base, the cycle and the wiring; the wiring (daemon.h/.cc) alone knows
# every wing.
BASE = {"address", "build_config", "config", "crypto", "crypto_mbedtls", "crypto_openssl",
        "cycle_report", "error", "ipv6_suffix", "log", "provider", "redact"}
CYCLE = {"cycle_lines", "entry_state", "kept_at_start", "schedule", "updater"}
STARTUP = {"flags", "korvu", "main", "platform", "stop_signal", "systemd_notify"}
WIRING = {"daemon"}
MAY_INCLUDE = {
    "base": {"base"},
    "net": {"base", "net"},
    "dnspod": {"base", "net", "dnspod"},
    "notify": {"base", "net", "notify"},
    "cycle": {"base", "cycle"},
    "startup": {"base", "cycle", "startup", "wiring"},
    "wiring": {"base", "net", "dnspod", "notify", "cycle", "startup", "wiring"},
}
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')


def layer_of(relative):
    """The layer of a path under korvu/ ("net/http.cc", "updater.h"), or None."""
    parts = pathlib.PurePosixPath(relative).parts
    if len(parts) == 2 and parts[0] in ("net", "dnspod", "notify"):
        return parts[0]
    if len(parts) != 1:
        return None
    stem = parts[0].split(".")[0]
    for layer, stems in (("base", BASE), ("cycle", CYCLE), ("startup", STARTUP),
                         ("wiring", WIRING)):
        if stem in stems:
            return layer
    return None


def is_test(path):
    """Tests and what only tests use: their fixtures and helper programs."""
    stem = path.stem
    return (stem.endswith(("_test", "_testing")) or stem == "testing" or
            path.name in ("http_probe.cc", "notify_probe.cc"))


def main():
    source = pathlib.Path(sys.argv[1])
    problems = []
    korvu = source / "korvu"
    for path in sorted(korvu.rglob("*")):
        if path.suffix not in (".h", ".cc", ".in") or is_test(path):
            continue
        relative = path.relative_to(korvu).as_posix()
        layer = layer_of(relative)
        if layer is None:
            problems.append(f"korvu/{relative}: in no layer; add it to tests/layers_test.py")
            continue
        for number, line in enumerate(path.read_text(encoding="utf-8").splitlines(), 1):
            match = INCLUDE.match(line)
            if not match or not match.group(1).startswith("korvu/"):
                continue
            target = layer_of(match.group(1)[len("korvu/"):].removesuffix(".in"))
            if target not in MAY_INCLUDE[layer]:
                problems.append(f"korvu/{relative}:{number}: the {layer} layer includes "
                                f"{match.group(1)} ({target or 'no layer'})")
    # quirel knows nothing of korvu.
    for path in sorted((source / "quirel").rglob("*")):
        if path.suffix not in (".h", ".cc"):
            continue
        for number, line in enumerate(path.read_text(encoding="utf-8").splitlines(), 1):
            match = INCLUDE.match(line)
            if match and match.group(1).startswith("korvu/"):
                problems.append(f"{path.relative_to(source)}:{number}: quirel includes "
                                f"{match.group(1)}")
    for problem in problems:
        print(problem)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())

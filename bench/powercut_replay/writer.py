#!/usr/bin/env python3
"""The writer the replay records beside the program: plain writes, never an fsync, as an
editor or a download that does not flush writes. Prints each version it wrote as JSON."""
import json, os, sys, time

folder, workload = sys.argv[1], sys.argv[2]
limit = float(sys.argv[3]) if len(sys.argv) > 3 else 60.0
versions = {}


def body(name, n, size):
    line = f"{name} version {n} ".encode()
    return (line * (size // len(line) + 1))[:size]


def put(name, data):
    path = os.path.join(folder, name)
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
    os.write(fd, data)
    os.close(fd)
    versions.setdefault(name, []).append(data.hex())


def collected(names):
    # Waits on the program taking the files, with a generous limit.
    until = time.monotonic() + limit
    while time.monotonic() < until:
        if not any(os.path.exists(os.path.join(folder, n)) for n in names):
            return True
        time.sleep(0.02)
    return False


ok = True
if workload == "newkeys":
    # Several files written without a flush, one with more than one 4 KiB block.
    sizes = {"a.txt": 41, "b.txt": 300, "c.txt": 9000}
    for name, size in sizes.items():
        put(name, body(name, 1, size))
    ok = collected(sizes)
    put("d.txt", body("d.txt", 1, 5000))
    ok = collected(["d.txt"]) and ok
elif workload == "replace":
    # The same name written again, each version collected before the next.
    for n, size in enumerate([41, 6000, 120, 4100], 1):
        put("r.txt", body("r.txt", n, size))
        ok = collected(["r.txt"]) and ok
json.dump({"ok": ok, "versions": versions}, sys.stdout)

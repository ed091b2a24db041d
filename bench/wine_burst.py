#!/usr/bin/env python3
"""A burst of files already present, collected by the Windows build under Wine and by the native
Linux build, in the same minutes and on the same file system; beside them the Windows floor
(win32_floor_bench.exe) under the same Wine.

For each size and run: COUNT files of 1 KiB are written into a fresh folder that holds a copy of
the program, flushed once, and the program is started there. The clock runs from the probe the
program answers (a file written again each second until the burst's files begin to go) to the
moment no text file is left. Processor time is read from /proc (every thread's schedstat): the
program's process, and for Wine its server's apart.

With --trace one more pass per program runs it under `strace -f -c` (the program's process and
the Wine server apart, each from the probe on), and one more has a Wine server of its own
(`wineserver -d1`) write every request, to count them by name: counts, not times.

--also EXE measures another Windows build of the program beside this one (an earlier commit's,
say); with --alternate N the two run N times each, the order swapped every round, and their
medians are printed, with the native build's: the way to compare builds on a shared machine.

Usage (from the worktree, after `cmake --build --preset windows` and `--preset linux`):
  bench/wine_burst.py --root DIR [--sizes 1000,10000] [--runs 2] [--trace] [--also EXE
                      [--alternate N]]
DIR is the folder to work in (its file system is the one measured, e.g. an ext4 on a loop
device mounted with nodiscard, as watcher_bench makes; the Wine drive Z: must reach it).
DISPLAY must name an X server (the Windows build opens its window). Linux only.
"""

import argparse
import os
import re
import shutil
import signal
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
TREE = os.path.dirname(HERE)


def wine_env():
    env = dict(os.environ)
    env.setdefault("WINEDEBUG", "-all")
    env.setdefault("WINEPREFIX", os.path.join(TREE, "build", "wine-prefix"))
    env.setdefault("WINEDLLOVERRIDES", "mscoree,mshtml=")
    return env


def wine_path(path):
    return "Z:" + path.replace("/", "\\")


def cpu_seconds(pid):
    total = 0.0
    try:
        for task in os.listdir(f"/proc/{pid}/task"):
            with open(f"/proc/{pid}/task/{task}/schedstat") as f:
                total += int(f.read().split()[0]) / 1e9
    except OSError:
        pass
    return total


def wineserver_pid(env):
    out = subprocess.run(["pgrep", "-u", str(os.getuid()), "^wineserver"],
                         capture_output=True, text=True).stdout.split()
    # The server of this prefix: the one whose environment names it is not readable cheaply;
    # the newest is the one just started for this prefix when others run beside it.
    for pid in reversed(out):
        try:
            with open(f"/proc/{pid}/environ", "rb") as f:
                if env["WINEPREFIX"].encode() in f.read():
                    return int(pid)
        except OSError:
            continue
    return int(out[-1]) if out else None


def stage(folder, count):
    os.makedirs(folder, exist_ok=True)
    data = b"x" * 1024
    names = []
    for i in range(count):
        name = os.path.join(folder, f"b{i}.txt")
        with open(name, "wb") as f:
            f.write(data)
        names.append(name)
    os.sync()
    return names


def any_left(folder):
    return any(e.name.endswith(".txt") or e.name.endswith(".del") for e in os.scandir(folder))


def start_strace(pid, report):
    return subprocess.Popen(["strace", "-f", "-c", "-o", report, "-p", str(pid)],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def stop_strace(tracer):
    tracer.send_signal(signal.SIGINT)
    tracer.wait()


def read_calls(report, files):
    """The calls per file by name, and their sum, from an `strace -c` report."""
    calls = {}
    with open(report) as f:
        for line in f:
            parts = line.split()
            if len(parts) >= 5 and parts[0][0].isdigit() and parts[-1] != "total":
                try:
                    calls[parts[-1]] = int(parts[3]) / files
                except ValueError:
                    continue
    return sum(calls.values()), calls


def restart_server(log=None):
    """A fresh Wine server; with log, one that writes every request to that file."""
    env = wine_env()
    subprocess.run(["wineserver", "-k"], env=env, stderr=subprocess.DEVNULL)
    subprocess.run(["wineserver", "-w"], env=env, stderr=subprocess.DEVNULL)
    if log:
        subprocess.Popen(["wineserver", "-f", "-d1", "-p"], env=env, stdout=subprocess.DEVNULL,
                         stderr=open(log, "wb"))
        time.sleep(1.0)
    else:
        subprocess.run(["wineserver", "-p"], env=env, stderr=subprocess.DEVNULL)
    subprocess.run(["wine", "cmd", "/c", "exit"], env=env, stdin=subprocess.DEVNULL,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def burst(kind, count, root, trace=None, exe_path=None, server_log=None):
    """One burst; answers a dict of figures. trace: None, "strace" (the Linux calls) or
    "requests" (the Wine server's requests, read from server_log, written by a server that
    restart_server started with it). exe_path: the program to run instead of the worktree's
    build of that kind."""
    folder = os.path.join(root, f"{kind}-{count}")
    shutil.rmtree(folder, ignore_errors=True)
    os.makedirs(folder)
    env = wine_env()
    if kind == "windows":
        exe = "FileProcessor.exe"
        shutil.copy(exe_path or os.path.join(TREE, "build", "windows", exe), os.path.join(folder, exe))
        command = ["wine", wine_path(os.path.join(folder, exe))]
    else:
        exe = "FileProcessor"
        shutil.copy(os.path.join(TREE, "build", "linux", exe), folder)
        env.pop("DISPLAY", None)  # runs without a window
        command = [os.path.join(folder, exe)]
    names = stage(folder, count)
    scratch = os.path.join(root, f"{kind}-{count}-out")
    os.makedirs(scratch, exist_ok=True)
    log = open(os.path.join(scratch, "stderr.txt"), "wb")
    program = subprocess.Popen(command, cwd=scratch, env=env, stdout=log, stderr=log)
    archive = os.path.join(folder, "HoldText.cds")
    limit = time.monotonic() + 120
    while not os.path.exists(archive) and time.monotonic() < limit:
        time.sleep(0.01)
    time.sleep(1.0)
    pid = program.pid
    server = wineserver_pid(env) if kind == "windows" else None
    tracers = []
    if trace == "strace":
        tracers.append(start_strace(pid, os.path.join(scratch, "strace-program.txt")))
        if server:
            tracers.append(start_strace(server, os.path.join(scratch, "strace-server.txt")))
        time.sleep(1.0)
    log_from = os.path.getsize(server_log) if trace == "requests" else 0
    cpu_before = cpu_seconds(pid)
    server_before = cpu_seconds(server) if server else 0.0
    sample = names[:: max(1, count // 16)]
    probe = 0
    while True:
        if program.poll() is not None:
            raise RuntimeError(f"{command[-1]} ended before its burst; see {scratch}/stderr.txt")
        probe_name = os.path.join(folder, f"probe{probe}.txt")
        start = time.monotonic()
        open(probe_name, "wb").close()
        begun = False
        while time.monotonic() - start < 1.0:
            if not os.path.exists(probe_name) or not all(os.path.exists(n) for n in sample):
                begun = True
                break
            time.sleep(0.0005)
        if begun:
            break
        probe += 1
    for name in names:
        while os.path.exists(name):
            time.sleep(0.0002)
    while any_left(folder):
        time.sleep(0.0002)
    seconds = time.monotonic() - start
    result = {
        "kind": kind,
        "files": count,
        "seconds": seconds,
        "cpu_us": (cpu_seconds(pid) - cpu_before) * 1e6 / count,
        "server_cpu_us": ((cpu_seconds(server) - server_before) * 1e6 / count) if server else 0.0,
    }
    for tracer in tracers:
        stop_strace(tracer)
    log_to = os.path.getsize(server_log) if trace == "requests" else 0
    if trace == "strace":
        result["calls"] = read_calls(os.path.join(scratch, "strace-program.txt"), count)
        if server:
            result["server_calls"] = read_calls(os.path.join(scratch, "strace-server.txt"), count)
    if kind == "windows":
        subprocess.run(["wine", "cmd", "/c", "taskkill", "/im", exe, "/f"], env=wine_env(),
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    else:
        program.send_signal(signal.SIGTERM)
    try:
        program.wait(timeout=30)
    except subprocess.TimeoutExpired:
        program.kill()
        program.wait()
    log.close()
    if trace == "requests":
        result["server_requests"] = server_requests(server_log, log_from, log_to, count)
    shutil.rmtree(folder, ignore_errors=True)
    return result


REQUEST = re.compile(r"^[0-9a-f]+: (\w+)\(")


def server_requests(log, start, end, files):
    """Requests per file by name, from WINEDEBUG=+server's lines "<thread>: <request>( ... )"
    (a reply reads "<request>() = <status> ..."), between two offsets of the log."""
    counts = {}
    with open(log, "rb") as f:
        f.seek(start)
        text = f.read(end - start).decode(errors="replace")
    for line in text.splitlines():
        match = REQUEST.match(line)
        if not match or ") = " in line:
            continue
        counts[match.group(1)] = counts.get(match.group(1), 0) + 1
    return {k: v / files for k, v in sorted(counts.items(), key=lambda kv: -kv[1])}


def floor(count, root, looks):
    folder = os.path.join(root, "floor")
    shutil.rmtree(folder, ignore_errors=True)
    exe = os.path.join(TREE, "build", "windows", "win32_floor_bench.exe")
    out = subprocess.run(["wine", exe, wine_path(folder), str(count)] + looks, env=wine_env(),
                         capture_output=True, text=True).stdout
    shutil.rmtree(folder, ignore_errors=True)
    return out.replace("\r", "")


def alternate(count, root, other, rounds):
    """This build and other, rounds times each in swapped order, then the native build."""
    seconds = {"this": [], other: []}
    for run in range(rounds):
        order = [("this", None), (other, other)]
        for name, exe_path in order if run % 2 == 0 else reversed(order):
            seconds[name].append(burst("windows", count, root, exe_path=exe_path)["seconds"])
    native = [burst("linux", count, root)["seconds"] for _ in range(max(2, rounds // 2))]
    base = statistics.median(native)
    print(f"{count} files, native: median {base:.3f} s ({min(native):.3f}-{max(native):.3f})")
    for name, values in seconds.items():
        middle = statistics.median(values)
        print(f"  {name} under Wine: median {middle:.3f} s ({min(values):.3f}-{max(values):.3f}, "
              f"{len(values)} runs), {middle / base:.2f}x the native", flush=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--root", required=True)
    parser.add_argument("--sizes", default="1000,10000")
    parser.add_argument("--runs", type=int, default=2)
    parser.add_argument("--trace", action="store_true")
    parser.add_argument("--also", metavar="EXE",
                        help="another Windows build of the program (an earlier commit's, say), "
                             "measured in the same minutes beside this one")
    parser.add_argument("--alternate", type=int, metavar="N", default=0)
    args = parser.parse_args()
    root = os.path.abspath(args.root)
    os.makedirs(root, exist_ok=True)
    subprocess.run(["wineserver", "-p"], env=wine_env(), stderr=subprocess.DEVNULL)
    subprocess.run(["wine", "cmd", "/c", "exit"], env=wine_env(), stdin=subprocess.DEVNULL,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    if args.also and args.alternate:
        for count in [int(s) for s in args.sizes.split(",")]:
            alternate(count, root, args.also, args.alternate)
        return 0
    for count in [int(s) for s in args.sizes.split(",")]:
        for run in range(1, args.runs + 1):
            linux = burst("linux", count, root)
            windows = burst("windows", count, root)
            print(f"{count} files, run {run}: linux {linux['seconds']:.3f} s "
                  f"({linux['cpu_us']:.0f} us cpu a file); windows under Wine "
                  f"{windows['seconds']:.3f} s ({windows['cpu_us']:.0f} us cpu a file in the "
                  f"program, {windows['server_cpu_us']:.0f} in the Wine server); "
                  f"ratio {windows['seconds'] / linux['seconds']:.2f}", flush=True)
            if args.also:
                other = burst("windows", count, root, exe_path=args.also)
                print(f"  {args.also} under Wine: {other['seconds']:.3f} s "
                      f"({other['cpu_us']:.0f} us cpu a file in the program, "
                      f"{other['server_cpu_us']:.0f} in the Wine server)", flush=True)
            print(floor(count, root, ["basic", "standard", "plainread"]), end="", flush=True)
    if args.trace:
        count = int(args.sizes.split(",")[0])
        runs = [("linux", None), ("windows", None)] + ([("windows", args.also)] if args.also else [])
        for kind, exe_path in runs:
            result = burst(kind, count, root, trace="strace", exe_path=exe_path)
            name = exe_path or kind
            total, calls = result["calls"]
            top = ", ".join(f"{k} {v:.1f}" for k, v in sorted(calls.items(), key=lambda kv: -kv[1])
                            if v >= 0.05)
            print(f"{name} under strace, {count} files: {total:.1f} Linux calls a file in the "
                  f"program's process: {top}")
            if "server_calls" in result:
                total, calls = result["server_calls"]
                top = ", ".join(f"{k} {v:.1f}" for k, v in
                                sorted(calls.items(), key=lambda kv: -kv[1]) if v >= 0.05)
                print(f"  the Wine server: {total:.1f} Linux calls a file: {top}")
            if kind != "windows":
                continue
            server_log = os.path.join(root, "server-requests.log")
            restart_server(server_log)
            try:
                reqs = burst(kind, count, root, trace="requests", exe_path=exe_path,
                             server_log=server_log)["server_requests"]
            finally:
                restart_server()
                os.remove(server_log)
            print(f"  Wine server requests a file: {sum(reqs.values()):.2f}: " +
                  ", ".join(f"{k} {v:.2f}" for k, v in reqs.items() if v >= 0.02), flush=True)


if __name__ == "__main__":
    sys.exit(main())

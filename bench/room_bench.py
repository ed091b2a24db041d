#!/usr/bin/env python3
"""The real program on small ext4 file systems of its own (loop devices; run as root).

reserve:  a large sparse big.txt stored in steps on a 1 GiB ext4, sized so that it leaves about
          73 MiB free, and one or two sparse 60 MiB files moved in during its store: the lowest
          free space seen (sampled every 2 ms) against the reserve, and what was reported.
twolarge: a sparse 2 GiB big.txt on a 4 GiB ext4 with a small file moved in every 20 ms, and a
          second 2 GiB big2.txt during its store, for which only one of them has room: what
          is reported, and whether the first is collected.
replace:  a 1 GiB record in the archive replaced by a new 1 GiB big.txt while small files arrive
          every 20 ms: their latency from being moved in to gone (95th percentile, most), and
          the archive's apparent and on-disk size once the replacement is over and after the
          next store.

  bench/room_bench.py --exe build/linux/FileProcessor [reserve|twolarge|replace|all] [--runs N]
"""

import argparse
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

MiB = 1 << 20


def sh(*args):
    subprocess.run(args, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


class LoopFs:
    def __init__(self, size_mib):
        self.dir = tempfile.mkdtemp(prefix="fp-room-")
        self.image = os.path.join(self.dir, "disk.img")
        self.mount = os.path.join(self.dir, "mnt")
        os.mkdir(self.mount)
        with open(self.image, "wb") as f:
            f.truncate(size_mib * MiB)
        sh("mkfs.ext4", "-q", "-F", self.image)
        sh("mount", "-o", "loop", self.image, self.mount)

    def free(self):
        s = os.statvfs(self.mount)
        return s.f_bavail * s.f_frsize

    def close(self):
        subprocess.run(["umount", self.mount])
        shutil.rmtree(self.dir, ignore_errors=True)


class Program:
    def __init__(self, exe, folder):
        self.folder = folder
        target = os.path.join(folder, "FileProcessor")
        shutil.copy2(exe, target)
        env = dict(os.environ)
        env.pop("DISPLAY", None)
        self.err = open(os.path.join(os.path.dirname(folder), "stderr.log"), "w+")
        self.proc = subprocess.Popen([target], cwd=folder, env=env, stdout=subprocess.DEVNULL,
                                     stderr=self.err)
        wait_for(lambda: os.path.exists(os.path.join(folder, "HoldText.cds")), 10)
        # The worker starts after the archive, and takes files present before its watch at the
        # first name change only: give it the moment to set its watch up.
        time.sleep(0.5)

    def stop(self):
        self.proc.send_signal(signal.SIGTERM)
        self.proc.wait(60)
        self.err.seek(0)
        return [l.rstrip("\n") for l in self.err if l.strip()]


def wait_for(cond, limit):
    end = time.time() + limit
    while not cond():
        if time.time() > end:
            return False
        time.sleep(0.002)
    return True


def sparse(path, size):
    tmp = path + ".part"
    with open(tmp, "wb") as f:
        f.truncate(size)
    os.rename(tmp, path)  # moved in whole: the name appears with its size


def reserve_case(exe, smalls):
    fs = LoopFs(1024)
    try:
        prog = Program(exe, fs.mount)
        total = os.statvfs(fs.mount).f_blocks * os.statvfs(fs.mount).f_frsize
        reserve = min(1 << 30, total // 100 * 5)
        free0 = fs.free()
        big = free0 - 73 * MiB
        lowest = [free0]
        stop = threading.Event()

        def sample():
            while not stop.is_set():
                lowest[0] = min(lowest[0], fs.free())
                time.sleep(0.002)

        t = threading.Thread(target=sample)
        t.start()
        archive = os.path.join(fs.mount, "HoldText.cds")
        start = time.time()
        sparse(os.path.join(fs.mount, "big.txt"), big)
        wait_for(lambda: os.path.getsize(archive) > 100 * MiB, 30)
        for i in range(smalls):
            sparse(os.path.join(fs.mount, "small%d.txt" % i), 60 * MiB)
        big_gone = wait_for(lambda: not os.path.exists(os.path.join(fs.mount, "big.txt")), 120)
        took = time.time() - start
        time.sleep(3)  # the small ones' retries
        stop.set()
        t.join()
        left = sorted(n for n in os.listdir(fs.mount) if n.endswith(".txt"))
        lines = prog.stop()
        print("reserve: %d x 60 MiB during the store of big.txt (%d MiB): free before %.1f MiB, "
              "reserve %.1f MiB, lowest free %.1f MiB; big.txt %s in %.2f s; left %s" %
              (smalls, big // MiB, free0 / MiB, reserve / MiB, lowest[0] / MiB,
               "collected" if big_gone else "NOT collected", took, left))
        for l in lines:
            print("    stderr: " + l)
    finally:
        fs.close()


def two_large_case(exe):
    fs = LoopFs(4096)
    try:
        prog = Program(exe, fs.mount)
        free0 = fs.free()
        big = os.path.join(fs.mount, "big.txt")
        sparse(big, 2048 * MiB)
        start = time.time()
        i = 0
        while os.path.exists(big) and time.time() < start + 120:
            name = os.path.join(fs.mount, "s%04d.txt" % i)
            with open(name + ".part", "wb") as f:
                f.write(b"x" * 4096)
            os.rename(name + ".part", name)
            if i == 10:
                sparse(os.path.join(fs.mount, "big2.txt"), 2048 * MiB)
            i += 1
            time.sleep(0.02)
        took = time.time() - start
        time.sleep(2)
        left = sorted(n for n in os.listdir(fs.mount) if n.endswith(".txt"))
        lines = prog.stop()
        print("twolarge: free before %.0f MiB; big.txt (2048 MiB) %s in %.2f s with %d small "
              "files arriving; left %s" % (free0 / MiB, "collected" if not os.path.exists(big)
                                           else "NOT collected", took, i, left))
        for l in lines:
            print("    stderr: " + l)
    finally:
        fs.close()


def sizes(path):
    st = os.stat(path)
    return st.st_size, st.st_blocks * 512


def replace_case(exe):
    fs = LoopFs(4096)
    try:
        prog = Program(exe, fs.mount)
        archive = os.path.join(fs.mount, "HoldText.cds")
        big = os.path.join(fs.mount, "big.txt")
        with open(big + ".part", "wb") as f:  # the first version, written out
            chunk = b"a" * MiB
            for _ in range(1024):
                f.write(chunk)
        os.rename(big + ".part", big)
        wait_for(lambda: not os.path.exists(big), 120)
        with open(big + ".part", "wb") as f:
            chunk = b"b" * MiB
            for _ in range(1024):
                f.write(chunk)
        latencies = []
        sent = {}
        done = threading.Event()

        def watch():
            while not done.is_set() or sent:
                now = time.time()
                for name in list(sent):
                    if not os.path.exists(os.path.join(fs.mount, name)):
                        latencies.append(now - sent.pop(name))
                time.sleep(0.001)

        w = threading.Thread(target=watch)
        w.start()
        os.rename(big + ".part", big)
        start = time.time()
        i = 0
        replaced_at = None
        while True:
            name = "s%04d.txt" % i
            tmp = os.path.join(fs.mount, name + ".part")
            with open(tmp, "wb") as f:
                f.write(b"x" * 1000)
            sent[name] = time.time()
            os.rename(tmp, os.path.join(fs.mount, name))
            i += 1
            time.sleep(0.02)
            if replaced_at is None and not os.path.exists(big):
                replaced_at = time.time()
                after_replace = sizes(archive)
            if replaced_at is not None and time.time() > replaced_at + 2:
                break
            if time.time() > start + 120:
                break
        done.set()
        w.join()
        after_next = sizes(archive)
        prog.stop()
        latencies.sort()
        p95 = latencies[int(0.95 * (len(latencies) - 1))]
        live = 1 << 30
        print("replace: 1 GiB record replaced in %.2f s; %d small files, latency p50 %.3f s, "
              "p95 %.3f s, max %.3f s" % (replaced_at - start, len(latencies),
                                          latencies[len(latencies) // 2], p95, latencies[-1]))
        for what, (apparent, disk) in (("once replaced", after_replace),
                                       ("2 s of small stores later", after_next)):
            print("    archive %s: %.0f MiB apparent (%.2fx its live 1 GiB), %.0f MiB on disk "
                  "(%.2fx)" % (what, apparent / MiB, apparent / live, disk / MiB, disk / live))
    finally:
        fs.close()


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawTextHelpFormatter)
    p.add_argument("--exe", required=True)
    p.add_argument("case", nargs="?", default="all",
                   choices=["reserve", "twolarge", "replace", "all"])
    p.add_argument("--runs", type=int, default=1)
    a = p.parse_args()
    exe = os.path.abspath(a.exe)
    for _ in range(a.runs):
        if a.case in ("reserve", "all"):
            reserve_case(exe, 1)
            reserve_case(exe, 2)
        if a.case in ("twolarge", "all"):
            two_large_case(exe)
        if a.case in ("replace", "all"):
            replace_case(exe)


if __name__ == "__main__":
    sys.exit(main())

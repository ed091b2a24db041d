#!/usr/bin/env python3
"""Power-cut replay of the real program, with the folder in the crash model.

1. Records every call that changes a file under the watched folder, from the program and
   from a writer beside it, in one order (recorder.so, LD_PRELOAD).
2. Builds crash states from the log: a file's bytes durable as of its last flush (fsync,
   fdatasync, or a syncfs, which covers every file) plus any subset of its later writes per
   4 KiB block, with either its durable or its last length; the folder's creates, renames,
   links and unlinks in order up to the last flush that covers them (syncfs, or an fsync of
   the folder) plus any prefix of the later ones.
3. Lays each distinct state out at the recorded folder's own path (a bind mount in a mount
   namespace of its own, so keys, which name the folder, stay the same and states run side
   by side), starts the real program on it, waits until it has settled, stops it with
   SIGTERM, and checks the archive with holdtext.

Run as root (mount namespaces):  bench/powercut_replay/run.sh BUILD_DIR OUT_DIR
"""
import argparse, hashlib, json, os, random, shutil, signal, subprocess, sys, time
from concurrent.futures import ThreadPoolExecutor

BLOCK = 4096
ARCHIVE = "HoldText.cds"


# ---------------------------------------------------------------- recording
def inotify_ready(pid):
    try:
        for fd in os.listdir(f"/proc/{pid}/fd"):
            try:
                if "inotify" in os.readlink(f"/proc/{pid}/fd/{fd}"):
                    return True
            except OSError:
                pass
    except OSError:
        pass
    return False


def wait_for(cond, limit):
    until = time.monotonic() + limit
    while time.monotonic() < until:
        if cond():
            return True
        time.sleep(0.02)
    return False


def record(args, workload, root, log):
    if os.path.exists(root):
        shutil.rmtree(root)
    os.makedirs(root)
    for name in ("FileProcessor", "FileProcessor-gtk.so"):
        src = os.path.join(args.build, name)
        if os.path.exists(src):
            shutil.copy2(src, root)
    for p in (log, log + ".lock"):
        if os.path.exists(p):
            os.unlink(p)
    env = dict(os.environ)
    env.pop("DISPLAY", None)
    env.pop("WAYLAND_DISPLAY", None)
    env.update(LD_PRELOAD=args.recorder, PCR_LOG=log, PCR_ROOT=root)
    prog = subprocess.Popen([os.path.join(root, "FileProcessor")], env=env,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    if not wait_for(lambda: inotify_ready(prog.pid), 30):
        sys.exit(f"{workload}: the program never watched its folder")
    out = subprocess.run([sys.executable, os.path.join(os.path.dirname(__file__), "writer.py"),
                          root, workload], env=env, capture_output=True, check=True).stdout
    prog.send_signal(signal.SIGTERM)
    prog.wait(60)
    info = json.loads(out)
    if not info["ok"]:
        sys.exit(f"{workload}: the program did not collect the writer's files")
    return {os.path.join(root, k): [bytes.fromhex(v) for v in vs] for k, vs in info["versions"].items()}


def parse(log):
    data = open(log, "rb").read()
    events, i = [], 0
    while i < len(data):
        j = data.index(b"\n", i)
        line = data[i:j].decode("utf-8", "surrogateescape")
        i = j + 1
        kind, _, rest = line.partition(" ")
        if kind == "W":
            ino, off, n = rest.split(" ")
            events.append(("W", int(ino), int(off), data[i:i + int(n)]))
            i += int(n)
        elif kind in ("T",):
            ino, size = rest.split(" ")
            events.append(("T", int(ino), int(size)))
        elif kind in ("P", "A"):
            ino, off, n = rest.split(" ")
            events.append((kind, int(ino), int(off), int(n)))
        elif kind == "S":
            events.append(("S", int(rest)))
        elif kind == "X":
            events.append(("X", int(rest)))
        elif kind in ("O", "L"):
            ino, _, path = rest.partition(" ")
            events.append((kind, int(ino), path))
        elif kind == "R":
            a, b = rest.split("\t")
            events.append(("R", a, b))
        elif kind == "U":
            events.append(("U", rest))
        elif kind == "D":
            events.append(("D", rest))
        elif kind == "F":
            events.append(("F",))
    return events


# ---------------------------------------------------------------- crash states
def apply_data(buf, ev):
    if ev[0] == "W":
        _, _, off, b = ev
        if len(buf) < off:
            buf.extend(bytes(off - len(buf)))
        buf[off:off + len(b)] = b
    elif ev[0] == "T":
        size = ev[2]
        del buf[size:]
        buf.extend(bytes(size - len(buf)))
    elif ev[0] == "P":
        _, _, off, n = ev
        end = min(off + n, len(buf))
        if off < end:
            buf[off:end] = bytes(end - off)


def touched_blocks(ev):
    if ev[0] == "W":
        off, n = ev[2], len(ev[3])
    elif ev[0] == "P":
        off, n = ev[2], ev[3]
    else:
        return set()
    return set(range(off // BLOCK, (off + max(n, 1) - 1) // BLOCK + 1))


def apply_meta(names, ev):
    k = ev[0]
    if k == "O":
        names.setdefault(ev[2], ev[1])
    elif k == "L":
        names[ev[2]] = ev[1]
    elif k == "R":
        if ev[1] in names:
            names[ev[2]] = names.pop(ev[1])
    elif k == "U":
        names.pop(ev[1], None)


class Timeline:
    """What each crash point leaves durable, and what it may or may not keep after that."""

    def __init__(self, events, root):
        self.events, self.root = events, root

    def point(self, t):
        """Durable and later parts at a cut after event t-1."""
        evs = self.events[:t]
        meta_flush = 0
        data_flush = {}
        last_fs = 0
        for i, ev in enumerate(evs):
            if ev[0] == "F":
                meta_flush = i + 1
                last_fs = i + 1
            elif ev[0] == "D" and ev[1] == self.root:
                meta_flush = i + 1
            elif ev[0] == "S":
                data_flush[ev[1]] = i + 1
        metas = [ev for ev in evs if ev[0] in ("O", "L", "R", "U")]
        meta_idx = [i for i, ev in enumerate(evs) if ev[0] in ("O", "L", "R", "U")]
        durable_meta = [ev for i, ev in zip(meta_idx, metas) if i < meta_flush]
        later_meta = [ev for i, ev in zip(meta_idx, metas) if i >= meta_flush]
        inodes = {}
        for i, ev in enumerate(evs):
            if ev[0] in ("W", "T", "P"):
                inodes.setdefault(ev[1], []).append((i, ev))
        files = {}
        for ino, ops in inodes.items():
            flushed = max(data_flush.get(ino, 0), last_fs)
            durable, final = bytearray(), bytearray()
            later = set()
            for i, ev in ops:
                apply_data(final, ev)
                if i < flushed:
                    apply_data(durable, ev)
                else:
                    later |= touched_blocks(ev)
                    if ev[0] == "T":
                        later |= set(range(min(ev[2], len(durable)) // BLOCK,
                                           max(ev[2], len(durable)) // BLOCK + 1))
            files[ino] = (bytes(durable), bytes(final), sorted(later))
        return durable_meta, later_meta, files

    @staticmethod
    def image(durable_meta, later_meta, k, files, choice):
        names = {}
        for ev in durable_meta + later_meta[:k]:
            apply_meta(names, ev)
        out = {}
        for path, ino in names.items():
            if ino not in files:
                out[path] = b""
                continue
            durable, final, later = files[ino]
            use_final_len, blocks = choice.get(ino, (False, frozenset()))
            size = len(final) if use_final_len else len(durable)
            buf = bytearray(durable[:size]) + bytearray(max(0, size - len(durable)))
            for b in blocks:
                lo, hi = b * BLOCK, min((b + 1) * BLOCK, size)
                if lo < hi:
                    src = final[lo:hi] + bytes(max(0, hi - lo - len(final[lo:hi])))
                    buf[lo:hi] = src
            out[path] = bytes(buf)
        return out

    @staticmethod
    def holders(durable_meta, later_meta, k, files):
        """name -> the whole bytes the file it names held at the cut (what a writer wrote)."""
        names = {}
        for ev in durable_meta + later_meta[:k]:
            apply_meta(names, ev)
        return {p: files[i][1] if i in files else b"" for p, i in names.items()}

    @staticmethod
    def durable_only(durable_meta, files):
        names = {}
        for ev in durable_meta:
            apply_meta(names, ev)
        return {p: files[i][0] if i in files else b"" for p, i in names.items()}


def states_of(tl, n_events, rng, per_point, exhaustive):
    """Distinct states over every cut point; each point gives its corner cases plus samples."""
    seen = {}
    for t in range(n_events + 1):
        dm, lm, files = tl.point(t)
        pending = {ino: f for ino, f in files.items() if f[2] or f[0] != f[1]}
        choices = []
        # Every prefix of the later folder changes when there are few, else both ends and a sample.
        ks = (list(range(len(lm) + 1)) if len(lm) <= 12 else
              sorted({0, len(lm)} | {rng.randint(0, len(lm)) for _ in range(10)}))
        all_new = {ino: (True, frozenset(f[2])) for ino, f in pending.items()}
        for k in ks:
            choices.append((k, {}))
            choices.append((k, all_new))
            # The classic writeback case: sizes and names kept, the unflushed data not.
            choices.append((k, {ino: (True, frozenset()) for ino in pending}))
        # Few enough choices (each file's length when it changed, each later block): every one.
        bits = [(ino, None) for ino, f in pending.items() if len(f[0]) != len(f[1])]
        bits += [(ino, b) for ino, f in pending.items() for b in f[2]]
        if len(bits) <= exhaustive:
            for k in ks:
                for mask in range(1 << len(bits)):
                    c = {ino: [False, set()] for ino in pending}
                    for n, (ino, b) in enumerate(bits):
                        if mask >> n & 1:
                            if b is None:
                                c[ino][0] = True
                            else:
                                c[ino][1].add(b)
                    for ino, f in pending.items():
                        if len(f[0]) == len(f[1]):
                            c[ino][0] = True
                    choices.append((k, {ino: (v[0], frozenset(v[1])) for ino, v in c.items()}))
        for _ in range(0 if len(bits) <= exhaustive else per_point):
            k = rng.choice(ks)
            c = {}
            for ino, f in pending.items():
                c[ino] = (rng.random() < 0.5, frozenset(b for b in f[2] if rng.random() < 0.5))
            choices.append((k, c))
        for k, c in choices:
            img = tl.image(dm, lm, k, files, c)
            h = hashlib.sha256(repr(sorted(img.items())).encode()).hexdigest()
            if h not in seen:
                seen[h] = (t, k, img, tl.durable_only(dm, files), tl.holders(dm, lm, k, files))
    return list(seen.values())


# ---------------------------------------------------------------- restarts
def holdtext(args, *a):
    return subprocess.run([args.holdtext, *a], capture_output=True)


def archive_versions(args, path):
    """key -> bytes for every record the archive at path gives, or None if refused."""
    if not os.path.exists(path):
        return {}
    r = holdtext(args, "list", path)
    if r.returncode != 0:
        return None
    out = {}
    for line in r.stdout.decode("utf-8", "surrogateescape").splitlines():
        if "\t" not in line:
            continue
        key = line.split("\t", 1)[1]
        c = holdtext(args, "cat", path, key)
        out[key] = c.stdout if c.returncode == 0 else None
    return out


def cpu_and_states(pid):
    total, states = 0, []
    try:
        for tid in os.listdir(f"/proc/{pid}/task"):
            with open(f"/proc/{pid}/task/{tid}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            states.append(fields[0])
            total += int(fields[11]) + int(fields[12])
    except OSError:
        return None, []
    return total, states


def run_state(args, root, slot, state):
    t, k, img, durable, collected = state
    work = os.path.join(args.out, "slots", str(slot))
    if os.path.exists(work):
        shutil.rmtree(work)
    os.makedirs(work)
    keep = os.path.join(args.out, "states", args.workload, str(slot))
    os.makedirs(keep, exist_ok=True)
    for path, data in img.items():
        for where in (work, keep):
            with open(os.path.join(where, os.path.relpath(path, root)), "wb") as f:
                f.write(data)
    for name in ("FileProcessor", "FileProcessor-gtk.so"):
        src = os.path.join(args.build, name)
        if os.path.exists(src):
            try:
                os.link(src, os.path.join(work, name))
            except OSError:
                shutil.copy2(src, work)
    # The program in a mount namespace where the slot stands at the recorded path.
    script = (f'mount --bind "{work}" "{root}" && cd "{root}" && exec env -u DISPLAY -u WAYLAND_DISPLAY '
              f'"{root}/FileProcessor"')
    prog = subprocess.Popen(["unshare", "-m", "--propagation", "private", "sh", "-c", script],
                            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    # Settled: it watches the folder, no *.txt or set-aside file is waiting, and its threads
    # have slept through several looks in a row (or a generous limit passed).
    def pending():
        return [n for n in os.listdir(work) if n.lower().endswith(".txt") or n.lower().endswith(".del")]
    until = time.monotonic() + args.settle_limit
    quiet, last, timed_out, exited = 0, None, True, None
    # Files already present at start wait for the first name change in the folder: once the
    # program watches, one is made (a name that is not a text file), and again while any
    # text file waits.
    kicked_at = None
    while time.monotonic() < until:
        if kicked_at is None or (pending() and time.monotonic() - kicked_at > 2.0):
            if inotify_ready(prog.pid):
                kick = os.path.join(work, "pcr.kick")
                open(kick, "w").close()
                os.unlink(kick)
                kicked_at = time.monotonic()
                quiet = 0
                continue
        if prog.poll() is not None:
            exited = prog.returncode
            timed_out = False
            break
        cpu, sts = cpu_and_states(prog.pid)
        ready = inotify_ready(prog.pid)
        if ready and kicked_at is not None and not pending() and cpu == last and sts and all(s == "S" for s in sts):
            quiet += 1
            if quiet >= 5:
                timed_out = False
                break
        else:
            quiet = 0
        last = cpu
        time.sleep(0.03)
    if prog.poll() is None:
        prog.send_signal(signal.SIGTERM)
        try:
            prog.wait(30)
        except subprocess.TimeoutExpired:
            prog.kill()
            prog.wait()
    exit_code = prog.returncode if exited is None else exited
    stderr = prog.stderr.read().decode(errors="replace")[-400:]
    # The archive is read at the recorded path too, so that its keys stand where they were.
    arch = os.path.join(work, ARCHIVE)
    verify = holdtext(args, "verify", arch) if os.path.exists(arch) else None
    after = archive_versions(args, arch)
    # What was committed durably at the cut: the archive as the durable parts alone hold it.
    dpath = os.path.join(work, ".durable.cds")
    dur_arch = durable.get(os.path.join(root, ARCHIVE))
    committed = {}
    if dur_arch:
        with open(dpath, "wb") as f:
            f.write(dur_arch)
        committed = archive_versions(args, dpath) or {}
        os.unlink(dpath)
    leftovers = sorted(n for n in os.listdir(work)
                       if n.endswith(".del") or n.endswith(".tmp") or ".tmp" in n or ".del" in n)
    waiting = sorted(n for n in os.listdir(work) if n.lower().endswith(".txt"))
    shutil.rmtree(work, ignore_errors=True)
    return dict(slot=slot, t=t, k=k, whole={os.path.relpath(p, root): v.hex() for p, v in collected.items()
                                          if p.lower().endswith(".txt") or ".txt." in p.lower()},
                files={os.path.relpath(p, root): len(d) for p, d in img.items()},
                exit=exit_code, timed_out=timed_out, stderr=stderr,
                verify=None if verify is None else verify.returncode,
                verify_out=None if verify is None else (verify.stdout + verify.stderr).decode(errors="replace")[-300:],
                after=None if after is None else {k2: (v.hex() if v is not None else None) for k2, v in after.items()},
                committed={k2: v.hex() for k2, v in committed.items() if v is not None},
                leftovers=leftovers, waiting=waiting)


def judge(result, versions):
    """Intact versions lost: a key committed durably at the cut whose archive, after the
    restart, holds neither that version nor a newer one that the writer really wrote."""
    lost = []
    by_key = {}
    for path, vs in versions.items():
        by_key[path.lower()] = vs
    after = result["after"] or {}
    after_l = {k.lower(): v for k, v in after.items()}
    for key, hexv in result["committed"].items():
        vs = by_key.get(key.lower())
        v = bytes.fromhex(hexv)
        if vs is None:
            continue
        idx = vs.index(v) if v in vs else -1
        now = after_l.get(key.lower())
        ok = now is not None and bytes.fromhex(now) in vs[max(idx, 0):] and (idx < 0 or vs.index(bytes.fromhex(now)) >= idx)
        if not ok:
            # Which file stood for the key: one the program had already stored (its whole bytes
            # are the committed version), or a writer's newer file that the power cut tore
            # before any store had seen it.
            base = os.path.basename(key).lower()
            held = [bytes.fromhex(h) for n, h in result["whole"].items()
                    if n.lower() == base or n.lower().startswith(base + ".")]
            kind = "collected-file-torn" if v in held or not held else "uncollected-writer-file-torn"
            lost.append(dict(key=key, committed_len=len(v), committed_version=idx + 1, kind=kind,
                             now_len=None if now is None else len(bytes.fromhex(now))))
    return lost


def summarize(n_events, kinds, built, results):
    """The figures of one recording. A state is refused when verify says damaged or the
    program, started on it, reported the archive as one it will not write (it names salvage)."""
    return dict(events=n_events, event_kinds=kinds, states_built=built, states_run=len(results),
                refused=sum(1 for r in results if refused(r)),
                verify_refused=sum(1 for r in results if r["after"] is None or r["verify"] not in (None, 0)),
                program_refused=sum(1 for r in results if "salvage" in r["stderr"]),
                program_exit_nonzero=sum(1 for r in results if r["exit"] not in (0, -15)),
                timed_out=sum(1 for r in results if r["timed_out"]),
                states_losing=sum(1 for r in results if r["lost"]),
                intact_versions_lost=sum(len(r["lost"]) for r in results),
                lost_collected_file_torn=sum(1 for r in results for l in r["lost"] if l["kind"] == "collected-file-torn"),
                lost_uncollected_writer_file_torn=sum(1 for r in results for l in r["lost"]
                                                      if l["kind"] == "uncollected-writer-file-torn"),
                states_with_leftovers=sum(1 for r in results if r["leftovers"]),
                states_with_txt_waiting=sum(1 for r in results if r["waiting"]))


def refused(r):
    return r["after"] is None or r["verify"] not in (None, 0) or "salvage" in r["stderr"]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", required=True)
    ap.add_argument("--recorder", required=True)
    ap.add_argument("--out", required=True)
    ap.add_argument("--root", default="/tmp/pcr_inbox", help="the folder's path, recorded and replayed")
    ap.add_argument("--workloads", default="newkeys,replace")
    ap.add_argument("--per-point", type=int, default=6, help="random samples per cut point")
    ap.add_argument("--exhaustive", type=int, default=8,
                    help="every choice at a cut point with at most this many (lengths and blocks)")
    ap.add_argument("--max-states", type=int, default=400, help="per workload; sampled evenly if more")
    ap.add_argument("--repeat", type=int, default=1, help="recordings of each workload")
    ap.add_argument("--jobs", type=int, default=4)
    ap.add_argument("--settle-limit", type=float, default=20.0)
    ap.add_argument("--seed", type=int, default=26)
    args = ap.parse_args()
    args.build = os.path.abspath(args.build)
    args.holdtext = os.path.join(args.build, "holdtext")
    os.makedirs(args.out, exist_ok=True)
    summary = {}
    for workload in [f"{w}{n}" for w in args.workloads.split(",") for n in range(1, args.repeat + 1)]:
        rng = random.Random(f"{args.seed}-{workload}")
        args.workload = workload
        log = os.path.join(args.out, f"{workload}.log")
        versions = record(args, workload.rstrip("0123456789"), args.root, log)
        events = parse(log)
        tl = Timeline(events, args.root)
        states = states_of(tl, len(events), rng, args.per_point, args.exhaustive)
        built = len(states)
        if len(states) > args.max_states:
            states = rng.sample(states, args.max_states)
            states.sort(key=lambda s: (s[0], s[1]))
        os.makedirs(args.root, exist_ok=True)
        with ThreadPoolExecutor(args.jobs) as pool:
            results = list(pool.map(lambda ix: run_state(args, args.root, ix[0], ix[1]),
                                    enumerate(states)))
        for r in results:
            r["lost"] = judge(r, versions)
        kinds = {}
        for ev in events:
            kinds[ev[0]] = kinds.get(ev[0], 0) + 1
        s = summarize(len(events), kinds, built, results)
        summary[workload] = s
        with open(os.path.join(args.out, f"{workload}.results.json"), "w") as f:
            json.dump(results, f, indent=1)
        print(workload, json.dumps(s), flush=True)
    tot = {k: sum(s[k] for s in summary.values()) for k in next(iter(summary.values())) if k not in ("event_kinds",)}
    print("total", json.dumps(tot))
    with open(os.path.join(args.out, "summary.json"), "w") as f:
        json.dump(dict(workloads=summary, total=tot), f, indent=1)


if __name__ == "__main__":
    main()

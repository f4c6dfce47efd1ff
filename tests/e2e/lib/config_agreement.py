#!/usr/bin/env python3
"""The check and a start agree on every configuration file: the unmodified agent runs once as
`--check-config FILE` and once as a start `FILE`, over a corpus of files and the layouts they
name, and both must give the same answer (exit 1 with the same plain line, or a start that
passes its checks and a check that exits 0 quietly). The check must write nothing, and a start
that refuses must print nothing on standard output (no "Starting agent" before its refusal).

Each file runs in a fresh root of its own: a tmpfs (0755, root's) with /usr bound read-only, a few
files of /etc, /proc and four device nodes, and the directories the file names laid out in one
of the layouts below. The agent is chrooted there, so that a file naming "/" or no data
directory at all writes into that tmpfs and nowhere else. It runs with PATH=/nonexistent: it can
start no program. A start counts as passed once it is past every check, which is when the
start-up preparation starts its signal task (its second thread); it is then killed. A check or a
start that neither ends nor gets there within LIMIT hangs, which is a fault of its own.

Corpus: the fuzzer's seed corpus for the INI reader, and mutations of packaging/agent.ini drawn
with a fixed seed: its data path (and the other paths) pointed at each layout, lines broken,
dropped, doubled or garbled, and the file itself made a FIFO, a directory, a device, a socket, a
dangling link, empty, too large.

Run as root inside fresh mount, PID and network namespaces (config_agreement_test.sh does that):
    config_agreement.py AGENT_BINARY SOURCE_DIR WORK_DIR [MUTATIONS]
"""
import ctypes
import os
import random
import select
import shutil
import signal
import socket
import stat
import subprocess
import sys
import time

AGENT, SOURCE, WORK = sys.argv[1], sys.argv[2], sys.argv[3]
MUTATIONS = int(sys.argv[4]) if len(sys.argv) > 4 else 300
ROOT = os.path.join(WORK, "root")
CAP = 1 << 20
# A check still running, or a start neither past its checks nor ended, after this long hangs.
LIMIT = 30.0

# Layouts: the [paths] data value a file names, and how the directories are laid out for it. The
# package's own layout (/var/lib/vellamor, 0700, root's) is always there.
LAYOUTS = {
    "package": "/var/lib/vellamor",
    "missing": "/var/lib/nothere",
    "deep missing": "/var/lib/a/b/c",
    "a file": "/var/lib/afile",
    "a device": "/dev/null",
    "others can write": "/var/lib/open",
    "its group can write": "/var/lib/group",
    "sticky, open to all": "/var/lib/sticky",
    "another user's": "/var/lib/kiosk",
    "below another user's": "/var/lib/kiosk/data",
    "below one others can write": "/var/lib/open/data",
    "below a sticky one": "/var/lib/sticky/data",
    "a link to the package's": "/var/lib/link",
    "a link in one others can write": "/var/lib/open/link",
    "a dangling link": "/var/lib/dangling",
    "relative": "var/lib/vellamor",
    "with dots": "/var/lib/../lib/vellamor/.",
    "trailing slash": "/var/lib/vellamor/",
    "the root": "/",
    "held by another process": "/var/lib/held",
    "read-only, no lock file": "/var/lib/ro",
    "read-only, held": "/var/lib/roheld",
}


LIBC = ctypes.CDLL(None, use_errno=True)
MS_RDONLY, MS_REMOUNT, MS_BIND, MNT_DETACH = 1, 32, 4096, 2


def mount(source, target, fstype=None, flags=0, data=None):
    """mount(2) itself: a program per mount would cost more than the agent's runs."""
    enc = lambda v: v.encode() if v is not None else None
    if LIBC.mount(enc(source), enc(target), enc(fstype), flags, enc(data)) != 0:
        e = ctypes.get_errno()
        raise OSError(e, "mount %s on %s: %s" % (source, target, os.strerror(e)))


def bind(source, target, read_only=False):
    mount(source, target, flags=MS_BIND)
    if read_only:
        mount(None, target, flags=MS_REMOUNT | MS_BIND | MS_RDONLY)


def mkdir(rel, mode=0o755, uid=0):
    path = os.path.join(ROOT, rel.lstrip("/"))
    os.makedirs(path, exist_ok=True)
    os.chown(path, uid, uid)
    os.chmod(path, mode)
    return path


HOLDER = """
import fcntl, sys, time
f = open(sys.argv[1], "a")
fcntl.flock(f, fcntl.LOCK_EX)
print("held", flush=True)
time.sleep(3600)
"""


def hold(path):
    """Another process that holds the flock on path until it is killed."""
    p = subprocess.Popen([sys.executable, "-c", HOLDER, path], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE)
    if p.stdout.readline() != b"held\n":
        raise SystemExit("the holder did not take " + path)
    return p


def held_places():
    """Data directories that another process holds, made once and bound into every root."""
    places = {}
    for name in ("held", "roheld"):
        d = os.path.join(WORK, name)
        os.makedirs(d, mode=0o700, exist_ok=True)
        places[name] = (d, hold(os.path.join(d, "agent.lock")))
    return places


def build_root(places):
    """A fresh root with every layout in it."""
    os.makedirs(ROOT, exist_ok=True)
    mount("tmpfs", ROOT, "tmpfs", 0, "mode=0755")
    for d in ("usr", "proc", "dev", "etc", "cases", "var/lib"):
        mkdir(d)
    mkdir("tmp", 0o1777)
    for link in ("bin", "sbin", "lib", "lib64"):
        os.symlink("usr/" + link, os.path.join(ROOT, link))
    bind("/usr", ROOT + "/usr", read_only=True)
    bind("/proc", ROOT + "/proc")
    for dev in ("null", "zero", "urandom", "random"):
        open(os.path.join(ROOT, "dev", dev), "w").close()
        bind("/dev/" + dev, os.path.join(ROOT, "dev", dev))
    for f in ("passwd", "group", "nsswitch.conf", "ld.so.cache", "localtime"):
        if os.path.exists("/etc/" + f):
            shutil.copy("/etc/" + f, os.path.join(ROOT, "etc", f))
    for d in ("etc/vellamor/settings", "etc/wireguard", "etc/stunnel", "etc/vistrel"):
        mkdir(d)
    open(os.path.join(ROOT, "vellamor-agent"), "w").close()
    bind(AGENT, ROOT + "/vellamor-agent", read_only=True)

    mkdir("var/lib/vellamor", 0o700)
    open(os.path.join(ROOT, "var/lib/afile"), "w").close()
    mkdir("var/lib/open", 0o777)
    mkdir("var/lib/open/data", 0o700)
    mkdir("var/lib/group", 0o770)
    mkdir("var/lib/sticky", 0o1777)
    mkdir("var/lib/sticky/data", 0o700)
    mkdir("var/lib/kiosk", 0o700, 1000)
    mkdir("var/lib/kiosk/data", 0o700)
    os.symlink("vellamor", os.path.join(ROOT, "var/lib/link"))
    os.symlink("/var/lib/vellamor", os.path.join(ROOT, "var/lib/open/link"))
    os.symlink("/var/lib/nothere", os.path.join(ROOT, "var/lib/dangling"))
    bind(places["held"][0], mkdir("var/lib/held", 0o700))
    bind(places["roheld"][0], mkdir("var/lib/roheld", 0o700), read_only=True)
    ro = mkdir("var/lib/ro", 0o700)
    bind(ro, ro, read_only=True)


def tear_down():
    # Detached at once with everything mounted below; what still uses it goes with the namespace.
    if LIBC.umount2(ROOT.encode(), MNT_DETACH) != 0:
        raise OSError(ctypes.get_errno(), "umount " + ROOT)


def tree():
    """What a write would change: type, bits, owner, size, inode and time of every entry."""
    out = {}
    for top, dirs, files in os.walk(ROOT):
        rel = os.path.relpath(top, ROOT)
        if rel.split("/")[0] in ("usr", "proc", "dev"):
            dirs[:] = []
            continue
        for name in dirs + files:
            p = os.path.join(top, name)
            st = os.lstat(p)
            out[p] = (st.st_mode, st.st_uid, st.st_size, st.st_ino, st.st_mtime_ns)
    return out


def plain(err):
    """Standard error without the stamp of each line."""
    return "\n".join(line[20:] if len(line) >= 20 and line[4] == "/" else line for line in err.splitlines())


ENV = {"PATH": "/nonexistent", "LANG": "C"}
CHROOT = shutil.which("chroot")


def check(config):
    """(status, stdout, stderr) of the check; status None when it hung."""
    p = subprocess.Popen([CHROOT, ROOT, "/vellamor-agent", "--check-config", config], env=ENV,
                         stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        out, err = p.communicate(timeout=LIMIT)
    except subprocess.TimeoutExpired:
        p.kill()
        out, err = p.communicate()
        return None, out.decode(errors="replace"), plain(err.decode(errors="replace"))
    return p.returncode, out.decode(errors="replace"), plain(err.decode(errors="replace"))


def threads(pid):
    try:
        return len(os.listdir("/proc/%d/task" % pid))
    except OSError:
        return 0


def start(config):
    """(outcome, status, stdout, stderr) of a start: "passed" once its signal task runs (a
    second thread, made by the start-up preparation, after every check), when it is killed;
    "refused" when it exits first; "hung" when it does neither in time."""
    # chroot(1) execs the agent: the same process.
    p = subprocess.Popen([CHROOT, ROOT, "/vellamor-agent", config], env=ENV, stdin=subprocess.DEVNULL,
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    deadline = time.monotonic() + LIMIT
    outcome = "refused"
    while p.poll() is None:
        if threads(p.pid) >= 2:
            outcome = "passed"
            break
        if time.monotonic() > deadline:
            outcome = "hung"
            break
        time.sleep(0.002)
    if outcome != "refused":
        p.kill()
    out, err = p.communicate()
    return outcome, p.returncode, out.decode(errors="replace"), plain(err.decode(errors="replace"))


# ---- the corpus --------------------------------------------------------------------------------

def package_ini():
    with open(os.path.join(SOURCE, "packaging/agent.ini"), "rb") as f:
        return f.read()


def with_path(text, key, value):
    out = []
    for line in text.split(b"\n"):
        if line.strip().startswith(key + b" ") or line.strip().startswith(key + b"="):
            line = key + b" = " + value
        out.append(line)
    return b"\n".join(out)


def line_mutation(rng, text):
    lines = text.split(b"\n")
    i = rng.randrange(len(lines))
    kind = rng.choice(["drop", "double", "no equals", "no bracket", "junk", "open bracket", "case",
                       "cr", "nul", "quote", "empty value", "comment out", "bytes", "swap", "indent"])
    line = lines[i]
    if kind == "drop":
        del lines[i]
    elif kind == "double":
        lines.insert(i, line)
    elif kind == "no equals":
        lines[i] = line.replace(b"=", b" ", 1)
    elif kind == "no bracket":
        lines[i] = line.replace(b"]", b"", 1)
    elif kind == "junk":
        lines.insert(i, rng.choice([b"just words", b"=", b"= value", b"[]", b"[ paths ]", b"key =", b"\xff\xfe"]))
    elif kind == "open bracket":
        lines.insert(i, b"[paths")
    elif kind == "case":
        lines[i] = line.upper()
    elif kind == "cr":
        lines[i] = line + b"\r"
    elif kind == "nul":
        lines[i] = line[: len(line) // 2] + b"\0" + line[len(line) // 2:]
    elif kind == "quote" and b"=" in line:
        k, v = line.split(b"=", 1)
        lines[i] = k + b'= "' + v.strip() + b'"'
    elif kind == "empty value" and b"=" in line:
        lines[i] = line.split(b"=", 1)[0] + b"="
    elif kind == "comment out":
        lines[i] = rng.choice([b"# ", b"; "]) + line
    elif kind == "bytes":
        lines[i] = bytes(rng.randrange(256) for _ in range(rng.randrange(1, 12)))
    elif kind == "swap" and i + 1 < len(lines):
        lines[i], lines[i + 1] = lines[i + 1], lines[i]
    elif kind == "indent":
        lines[i] = b"   \t" + line
    return b"\n".join(lines)


def corpus():
    """(name, kind, content): kind is "file" or how the configuration path itself is made."""
    cases = []
    seeds = os.path.join(SOURCE, "fuzz/corpus/ini_config_fuzz")
    for name in sorted(os.listdir(seeds)):
        with open(os.path.join(seeds, name), "rb") as f:
            cases.append(("seed " + name, "file", f.read()))
    base = package_ini()
    cases.append(("packaging/agent.ini", "file", base))
    for layout, value in LAYOUTS.items():
        cases.append(("data: " + layout, "file", with_path(base, b"data", value.encode())))
    for key in (b"settings", b"wg", b"stunnel", b"tmp"):
        for layout in ("missing", "others can write", "a file"):
            cases.append(("%s: %s" % (key.decode(), layout), "file", with_path(base, key, LAYOUTS[layout].encode())))
    for kind in ("fifo", "directory", "device", "socket", "dangling link", "link", "missing"):
        cases.append(("config path: " + kind, kind, base))
    cases.append(("config path: empty file", "file", b""))
    cases.append(("config path: past the cap", "file", base + b"\n#" + b"x" * CAP))
    cases.append(("config path: at the cap", "file", base + b"\n#" + b"x" * (CAP - len(base) - 3) + b"\n"))
    rng = random.Random(27)
    values = list(LAYOUTS.values())
    for n in range(MUTATIONS):
        text = base
        if rng.random() < 0.6:
            text = with_path(text, b"data", rng.choice(values).encode())
        for _ in range(rng.choice([0, 1, 1, 2, 3])):
            text = line_mutation(rng, text)
        cases.append(("mutation %d" % n, "file", text))
    return cases


def place(kind, content):
    """The configuration path for this case, made in the root; the path the agent is given."""
    path = os.path.join(ROOT, "cases/agent.ini")
    real = os.path.join(ROOT, "cases/real.ini")
    if kind in ("file", "link"):
        with open(real if kind == "link" else path, "wb") as f:
            f.write(content)
        if kind == "link":
            os.symlink("real.ini", path)
    elif kind == "fifo":
        os.mkfifo(path)
    elif kind == "directory":
        os.mkdir(path)
    elif kind == "device":
        os.symlink("/dev/zero", path)
    elif kind == "socket":
        s = socket.socket(socket.AF_UNIX)
        s.bind(path)
        s.close()
    elif kind == "dangling link":
        os.symlink("nothere.ini", path)
    return "/cases/agent.ini"


def main():
    cases = corpus()
    disagreements, refused, passed = [], 0, 0
    t0 = time.monotonic()
    places = held_places()
    for name, kind, content in cases:
        build_root(places)
        try:
            config = place(kind, content)
            before = tree()
            c_status, c_out, c_err = check(config)
            wrote = tree() != before
            s_outcome, s_status, s_out, s_err = start(config)
        finally:
            tear_down()
        faults = []
        if c_status is None:
            faults.append("the check hung")
        if wrote:
            faults.append("the check wrote")
        if c_out:
            faults.append("the check printed on standard output: %r" % c_out)
        if s_outcome == "hung":
            faults.append("the start hung before its preparation")
        elif s_outcome == "passed":
            if c_status != 0 or c_err:
                faults.append("a start passes, the check says %s: %r" % (c_status, c_err))
        else:
            if s_status != 1:
                faults.append("the start ended with status %s: %r" % (s_status, s_err))
            if s_out:
                faults.append("a refused start printed: %r" % s_out)
            if c_status != 1 or c_err != s_err:
                faults.append("the start says %r, the check %s: %r" % (s_err, c_status, c_err))
        if faults:
            disagreements.append((name, faults))
            print("DISAGREE: %s: %s" % (name, "; ".join(faults)), flush=True)
        elif s_outcome == "passed":
            passed += 1
        else:
            refused += 1
            if name.startswith(("data:", "config path:", "seed")):
                print("refused by both: %s: %s" % (name, s_err), flush=True)
    took = time.monotonic() - t0
    print("figure: %d files, %d disagreements; %d refused by both, %d taken by both; %.0f s" %
          (len(cases), len(disagreements), refused, passed, took))
    return 1 if disagreements else 0


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/env python3
"""Power-cut trials of KORVATEN's renames and moves on a real Linux kernel.

Each trial boots a user-mode Linux guest (linux.uml, an ordinary process)
whose root is the host's / through hostfs, read-only; the trial's folder is
mounted writable over itself. The card is an image file (ubd0, FAT32 under
the kernel's vfat, with or without "flush", or ext4), the second disk an
ext4 image (ubd1). The guest runs the program once; the host pulls the plug
(SIGKILL of the guest's whole process group) at a random instant during the
run or 0.5 to 90 s after it ended. The guest's page cache dies with it; what
its block driver wrote to the image files stays, as a card keeps what
reached it. Then, on the host: fsck of the images (reported, not repaired:
the next guest mounts the card as the cut left it, as Linux mounts a pulled
card), the card and the disk read without the kernel under test (mtools,
debugfs on a journal-replayed copy), the invariants, and the next run, the
same command in a new guest, which must exit 0 and leave every ROM whole
exactly once.

The invariants after the cut: every ROM's bytes are whole under one of its
own names (its old one where it was, its new one where it goes); nothing
under a ROM name is empty, partial or foreign; everything else the run left
has a marked leftover's name.

    powercut.py --korvaten build/korvaten --helper build/powercut/guesthelper
        [--seconds 300] [--jobs N] [--seed S] [--modes vfat:onto,...]
        [--trial MODE:SEED:during=1.5|after=35] [--keep DIR]

Exit status: 0 when trials ran and none failed, 1 when one failed or none
ran, 2 on a usage error.
"""
import argparse
import glob
import hashlib
import os
import random
import re
import shutil
import statistics
import signal
import subprocess
import sys
import tempfile
import threading
import time
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
UML = shutil.which("linux.uml") or "/usr/bin/linux.uml"

# Where a trial's ROMs start and go. src and dst are (volume, folder):
# "host" is the trial's folder on the host's disk (hostfs: the guest's
# writes and removals there reach the host at once), "disk" an ext4 image
# (ubd1, with ext4's own journal), "card" the card image.
LAYOUTS = {
    "onto": dict(src=("host", "src"), dst=("card", "bad"), rename=False,
                 what="-m from the disk (hostfs) onto the card"),
    "onto-ext4": dict(src=("disk", "roms"), dst=("card", "bad"), rename=False,
                      what="-m from an ext4 disk image onto the card"),
    "rename": dict(src=("card", "roms"), dst=None, rename="-r*_bad.*",
                   what="-r on the card"),
    "within": dict(src=("card", "roms"), dst=("card", "bad"), rename=False,
                   what="-m between two folders of the card"),
    "case": dict(src=("card", "roms"), dst=None, rename="-r*.NES",
                 what="-r*.NES on the card: a new letter case"),
    "rename-onto": dict(src=("host", "src"), dst=("card", "bad"), rename="-r*_bad.*",
                        what="-r with -m, from the disk (hostfs) onto the card"),
}
# The card: the kernel's file system and its mount options.
CARDS = {
    "vfat": ("vfat", ""),
    "vfat-flush": ("vfat", "flush"),
    "ext4": ("ext4", ""),
}
MODES = [
    "vfat:onto", "vfat:onto-ext4", "vfat:rename", "vfat:within", "vfat:rename-onto",
    "vfat-flush:onto", "vfat-flush:onto-ext4", "vfat-flush:within", "vfat-flush:rename-onto",
    "vfat-flush:rename", "vfat:case",
    "ext4:onto", "ext4:rename", "ext4:within", "ext4:rename-onto",
]
# Each mode's trials, in the order they are started: the long waits first,
# so that they fit the time; each "after" draws its delay from its range.
SHAPE = [("after", 60, 90), ("during",), ("after", 25, 40), ("during",),
         ("after", 40, 60), ("during",), ("after", 10, 25), ("after", 2, 10),
         ("during",), ("after", 0.5, 2)]

ROM_NAME = re.compile(r"\.[Nn][Ee][Ss][^.]*$")
# The leftovers a cut may leave, each under a name the program marks as its
# own: a copy under way, a file between the two steps of a new letter case
# (16 hex digits each), an empty file that reserves a name (8 hex digits).
MARKED_FILE = re.compile(r"^.+\.[0-9a-f]{16}\.(part|case)$")
MARKED_RESV = re.compile(r"^.+\.[0-9a-f]{8}\.resv$")
LOG_NAME = "KORVATEN.LOG"


PRINT = threading.Lock()


def log(*words):
    with PRINT:
        print(*words, flush=True)


def run(cmd, **kw):
    return subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                          stdin=subprocess.DEVNULL, **kw)


def mtools_env():
    env = dict(os.environ)
    env["MTOOLS_SKIP_CHECK"] = "1"
    return env


# ---------------------------------------------------------------- images

def make_vfat(path, size="300M"):
    with open(path, "wb") as f:
        f.truncate(parse_size(size))
    # 4 KiB clusters, as on a real card (mkfs would take 512 bytes here).
    r = run(["mkfs.vfat", "-F", "32", "-s", "8", "-n", "CARD", path])
    if r.returncode != 0:
        raise RuntimeError("mkfs.vfat: " + r.stdout.decode(errors="replace"))


def make_ext4(path, size, tree=None):
    cmd = ["mkfs.ext4", "-q", "-F"]
    if tree is not None:
        cmd += ["-d", tree]
    r = run(cmd + [path, size])
    if r.returncode != 0:
        raise RuntimeError("mkfs.ext4: " + r.stdout.decode(errors="replace"))


def parse_size(text):
    units = {"K": 1 << 10, "M": 1 << 20, "G": 1 << 30}
    return int(text[:-1]) * units[text[-1]] if text[-1] in units else int(text)


def vfat_put_tree(img, tree):
    """Copies the folders of tree into the image's root."""
    for name in sorted(os.listdir(tree)):
        r = run(["mcopy", "-s", "-i", img, os.path.join(tree, name), "::"], env=mtools_env())
        if r.returncode != 0:
            raise RuntimeError("mcopy: " + r.stdout.decode(errors="replace"))


def read_folders(kind, img, folders, out):
    """Reads the named folders of an image into out/<folder> without the
    kernel under test. Returns a note on what the reader said, or ''."""
    os.makedirs(out, exist_ok=True)
    notes = []
    if kind == "vfat":
        for folder in folders:
            r = run(["mcopy", "-s", "-n", "-m", "-i", img, "::" + folder, out + "/"], env=mtools_env())
            text = " ".join(r.stdout.decode(errors="replace").split())
            if r.returncode == 0 or "not found" in text:
                continue
            # mtools stopped at a broken chain: each entry on its own, so
            # that one unreadable file does not hide the others.
            notes.append(text[:200])
            shutil.rmtree(os.path.join(out, folder), ignore_errors=True)
            os.makedirs(os.path.join(out, folder))
            listing = run(["mdir", "-/", "-b", "-i", img, "::" + folder], env=mtools_env())
            for entry in listing.stdout.decode(errors="replace").splitlines():
                prefix = "::/" + folder + "/"
                if not entry.startswith(prefix):
                    continue
                name = entry[len(prefix):].split("/")[0]
                dest = os.path.join(out, folder, name)
                if entry.endswith("/"):
                    os.makedirs(dest, exist_ok=True)
                    continue
                one = run(["mcopy", "-n", "-m", "-i", img, prefix + name, dest], env=mtools_env())
                if one.returncode != 0:
                    if os.path.exists(dest):
                        os.remove(dest)
                    os.symlink("/nonexistent-unreadable", dest)  # read back as unreadable
    else:
        cmds = "".join("rdump /%s %s\n" % (folder, out) for folder in folders)
        p = subprocess.run(["debugfs", "-f", "-", img], input=cmds.encode(),
                           stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        text = p.stdout.decode(errors="replace")
        bad = [l for l in text.splitlines()
               if l.strip() and not l.startswith("debugfs") and "File not found" not in l]
        if bad:
            notes.append(" ".join(bad)[:300])
    return "; ".join(notes)


def fsck_report(kind, img, copy_for_reading=None):
    """fsck without repair (vfat) or on a copy that it may repair (ext4,
    whose journal must be replayed before debugfs reads it). Returns a
    short summary: '' when clean apart from the marks of any unclean end."""
    if kind == "vfat":
        r = run(["fsck.vfat", "-n", img])
        boring = ("fsck.fat", "There are differences between boot sector",
                  "This is mostly harmless", "65:01/00", "Not automatically fixing",
                  "Dirty bit is set", "Automatically removing dirty bit",
                  "Free cluster summary wrong", "Auto-correcting", "Leaving filesystem",
                  img, "Differences:", "Offset")
        lines = [l.strip() for l in r.stdout.decode(errors="replace").splitlines()]
        lines = [l for l in lines if l and not any(l.startswith(b) or b in l for b in boring)]
        return "; ".join(lines)[:400]
    shutil.copyfile(img, copy_for_reading)
    r = run(["e2fsck", "-f", "-y", copy_for_reading])
    text = r.stdout.decode(errors="replace")
    if r.returncode >= 4:
        return "e2fsck exit %d: %s" % (r.returncode, " ".join(text.split())[:300])
    # After any unclean end: the journal replayed, the free counts (which
    # ext4 keeps only in the groups) recounted.
    benign = re.compile(r"^(Pass \d|e2fsck|.*: recovering journal|.*: \d+/\d+ files|.*FILE SYSTEM WAS MODIFIED"
                        r"|.*: clean|Free (blocks|inodes) count wrong \(|Fix\? yes)")
    fixes = [l.strip() for l in text.splitlines() if l.strip() and not benign.match(l.strip())]
    return "; ".join(fixes)[:400]


# ---------------------------------------------------------------- guests

class Guest:
    """One boot of the guest; its console is read line by line."""

    def __init__(self, trial_dir, tag, ubds, helper, mem, env):
        self.lines = []
        self.events = {}
        self.missing = []       # when each "MISSING" came
        self.cond = threading.Condition()
        cmd = [UML, "mem=%dM" % mem, "quiet", "root=/dev/root", "rootfstype=hostfs",
               "rootflags=/", "ro", "init=" + os.path.join(HERE, "guest-init.sh"),
               "pc_dir=" + trial_dir, "pc_helper=" + helper]
        for i, img in enumerate(ubds):
            cmd.append("ubd%d=%s" % (i, img))
        cmd += ["con=null", "con0=null,fd:1"]
        self.console = open(os.path.join(trial_dir, tag + ".console"), "wb")
        self.proc = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                     stderr=self.console, start_new_session=True, env=env)
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        # Read as it comes, not by lines: the program writes "MISSING\t"
        # out before each rename or move and the rest of the line after, so
        # each "MISSING" marks the instant a move begins.
        fd = self.proc.stdout.fileno()
        pending = b""
        while True:
            raw = os.read(fd, 65536)
            now = time.monotonic()
            if not raw:
                break
            self.console.write(raw)
            with self.cond:
                before = pending.count(b"MISSING")
                pending += raw
                self.missing += [now] * (pending.count(b"MISSING") - before)
                *whole, pending = pending.split(b"\n")
                for chunk in whole:
                    line = chunk.decode(errors="replace").rstrip("\r")
                    self.lines.append(line)
                    m = re.match(r"^(PC-[A-Z]+)\b ?(.*)$", line)
                    if m and m.group(1) not in self.events:
                        self.events[m.group(1)] = (now, m.group(2))
                self.cond.notify_all()
        with self.cond:
            self.events.setdefault("EOF", (time.monotonic(), ""))
            self.cond.notify_all()

    def wait_for_missing(self, k, deadline):
        """When the k-th "MISSING" came; None when the run ended first."""
        with self.cond:
            while len(self.missing) < k:
                if any(n in self.events for n in ("PC-END", "PC-ERROR", "EOF")):
                    return None
                left = deadline - time.monotonic()
                if left <= 0:
                    return None
                self.cond.wait(min(left, 1.0))
            return self.missing[k - 1]

    def wait_for(self, names, deadline):
        """Waits until one of the markers (or EOF) is seen, or the deadline."""
        with self.cond:
            while True:
                for n in list(names) + ["PC-ERROR", "EOF"]:
                    if n in self.events:
                        return n
                left = deadline - time.monotonic()
                if left <= 0:
                    return None
                self.cond.wait(min(left, 1.0))

    def cut(self):
        """Pulls the plug: SIGKILL to every process of the guest, then waits
        until none is left, so that no write of its reaches the image after."""
        self.cut_time = time.monotonic()
        try:
            os.killpg(self.proc.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        self.finish(10)

    def finish(self, timeout):
        try:
            self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            os.killpg(self.proc.pid, signal.SIGKILL)
            self.proc.wait()
        end = time.monotonic() + 10
        while time.monotonic() < end:
            try:
                os.killpg(self.proc.pid, 0)
            except ProcessLookupError:
                break
            time.sleep(0.05)
        self.reader.join(5)
        self.console.close()

    def output(self):
        with self.cond:
            return list(self.lines)


# ---------------------------------------------------------------- trials

def leftover_mark(kind, stem, extra):
    """The mark a leftover's name carries: FNV-1a over its kind (with its
    terminating zero), the name it stands for and the extra text."""
    h = 2166136261
    for b in kind.encode() + b"\0" + stem.encode() + extra.encode():
        h = ((h ^ b) * 16777619) & 0xFFFFFFFF
    return h


def new_name(name, mask):
    """The name the program's rename mask gives: "-r*_bad.*" adds "_bad"
    before the extension, "-r*.NES" sets the extension's letter case."""
    stem, dot, ext = name.rpartition(".")
    return stem + ".NES" if mask == "-r*.NES" else stem + "_bad." + ext


def make_roms(rng):
    """6 to 16 mis-matched ROMs (random bytes behind an iNES header, whose
    checksums the hash file lacks) and one or two good ones it lists, which
    stay where they are: the working folder is never left without a ROM,
    so the next run has files to check even when every move had finished."""
    regions = ["(U)", "(E)", "(J)", "(U) [!]", "(E) (Rev A)", "(Beta)"]
    words = ["Castle", "Quest", "Racer", "Dungeon", "Ninja", "Star", "Puzzle", "Soccer",
             "Dragon", "Pilot", "Tank", "Wizard"]
    roms = []
    bad = rng.randint(6, 16)
    for i in range(bad + rng.randint(1, 2)):
        name = "%s %s %02d %s.%s" % (rng.choice(words), rng.choice(words), i,
                                       rng.choice(regions), rng.choice(["nes", "nes", "nes", "NES"]))
        body = rng.randbytes(rng.randint(4, 64) * 1024)
        data = b"NES\x1a" + rng.randbytes(12) + body
        roms.append(dict(name=name, data=data, sha=hashlib.sha256(data).hexdigest(),
                         crc=zlib.crc32(body), good=i >= bad))
    return roms


def hash_file_text(rng, roms):
    taken = {r["crc"] for r in roms}
    lines = ["<?xml version=\"1.0\"?>", "<datafile>"]
    lines += ['  <rom name="%s" crc="%08X"/>' % (r["name"], r["crc"]) for r in roms if r["good"]]
    while len(lines) < 22:
        crc = rng.getrandbits(32)
        if crc not in taken:
            lines.append('  <rom name="Known %d.nes" crc="%08X"/>' % (len(lines), crc))
    lines.append("</datafile>")
    return "\n".join(lines) + "\n"


class Trial:
    def __init__(self, cfg, mode, seed, cut, index):
        self.cfg, self.mode, self.seed, self.cut, self.index = cfg, mode, seed, cut, index
        card, layout = mode.split(":")
        self.card_kind, self.card_opts = CARDS[card]
        self.layout = LAYOUTS[layout]
        self.dir = os.path.join(cfg.work, "%03d-%s-%s" % (index, mode.replace(":", "-"), seed))
        self.failures = []      # what broke an invariant
        self.notes = []         # fsck's findings and the like: reported only
        self.error = None       # the trial could not be run (not the program's fault)
        self.kind = None        # "during" or "after", as it happened
        self.delay = None
        self.run_seconds = None

    # where each volume is, in the guest and for reading on the host
    def guest_path(self, place):
        volume, folder = place
        base = {"host": "", "disk": "disk/", "card": "card/"}[volume]
        return os.path.join(self.dir, base + folder)

    def command(self):
        args = [self.cfg.korvaten]
        if self.layout["rename"]:
            args.append(self.layout["rename"])
        if self.layout["dst"] is not None:
            args.append("-m" + self.guest_path(self.layout["dst"]))
        args.append("-f" + os.path.join(self.dir, "h.xml"))
        return args

    def setup(self):
        rng = random.Random(self.seed)
        self.roms = make_roms(rng)
        os.makedirs(self.dir)
        for sub in ("card", "disk", "stage/" + self.layout["src"][1]):
            os.makedirs(os.path.join(self.dir, sub), exist_ok=True)
        with open(os.path.join(self.dir, "h.xml"), "w") as f:
            f.write(hash_file_text(rng, self.roms))
        stage = os.path.join(self.dir, "stage")
        for r in self.roms:
            with open(os.path.join(stage, self.layout["src"][1], r["name"]), "wb") as f:
                f.write(r["data"])
        self.card_img = os.path.join(self.dir, "card.img")
        self.disk_img = os.path.join(self.dir, "disk.img")
        volume = self.layout["src"][0]
        if self.card_kind == "vfat":
            make_vfat(self.card_img)
            if volume == "card":
                vfat_put_tree(self.card_img, stage)
        else:
            make_ext4(self.card_img, "64M", stage if volume == "card" else None)
        make_ext4(self.disk_img, "32M", stage if volume == "disk" else None)
        if volume == "host":
            shutil.copytree(os.path.join(stage, "src"), os.path.join(self.dir, "src"))
        shutil.rmtree(stage)

    def job(self, then):
        mods = self.cfg.modules
        lines = ["set -u", "H=%s" % self.cfg.helper]
        if self.card_kind == "vfat":
            lines.append("$H load %s || echo 'PC-ERROR cannot load the vfat modules'" % " ".join(
                os.path.join(mods, m) for m in ("fat/fat.ko", "fat/vfat.ko", "nls/nls_cp437.ko",
                                                "nls/nls_iso8859-1.ko", "nls/nls_utf8.ko")))
        opts = ("-o " + self.card_opts) if self.card_opts else ""
        t = self.dir
        lines += [
            "mount -t %s %s /dev/ubda %s/card || echo 'PC-ERROR cannot mount the card'" % (self.card_kind, opts, t),
            "mount -t ext4 /dev/ubdb %s/disk || echo 'PC-ERROR cannot mount the disk image'" % t,
            "cd '%s' || echo 'PC-ERROR no working folder'" % self.guest_path(self.layout["src"]),
            "echo PC-START",
            " ".join("'%s'" % a for a in self.command()) + " </dev/null",
            "echo \"PC-END $?\"",
        ]
        if then == "idle":
            # The run has ended; the machine stays on, its caches unwritten,
            # until the plug is pulled.
            lines.append("while :; do sleep 3600; done")
        else:
            lines += ["cd /", "umount %s/card && umount %s/disk && echo PC-DONE" % (t, t)]
        with open(os.path.join(self.dir, "job.sh"), "w") as f:
            f.write("\n".join(lines) + "\n")

    def boot(self, tag):
        return Guest(self.dir, tag, [self.card_img, self.disk_img], self.cfg.helper,
                     self.cfg.mem, self.cfg.uml_env)

    def go(self):
        try:
            self.setup()
            if self.cut[0] == "stop":
                self.stop_run(self.cut[1])
                if self.error is None:
                    self.check_after_cut()
                    self.next_run()
                return self
            if self.cut[0] == "state":
                self.place_state(self.cut[1])
                self.kind, self.delay = "state", 0
                self.next_run()
                want = STATE_LINES[self.cut[1]]
                if self.error is None and not any(want in l for l in self.next_output):
                    self.failures.append("the next run printed no line with %r" % want)
                return self
            self.cut_run()
            if self.error is None:
                self.check_after_cut()
                self.next_run()
        except Exception as e:  # a broken tool, a full disk: the harness's fault
            self.error = "%s: %s" % (type(e).__name__, e)
        return self

    def shimmed(self, settings):
        """The next job runs the program with the fault shim and settings."""
        plain = self.command
        self.command = lambda: ["env", "LD_PRELOAD=" + self.cfg.shim] + settings + plain()
        return plain

    def trace_run(self):
        """A whole run, no cut, that lists each call the shim counts:
        [(N, line)]."""
        trace = os.path.join(self.dir, "trace.txt")
        plain = self.shimmed(["KORVATEN_CRASH_TRACE=" + trace])
        self.job("finish")
        self.command = plain
        g = self.boot("trace")
        seen = g.wait_for(["PC-DONE"], time.monotonic() + 180)
        g.finish(30)
        if seen != "PC-DONE" or not os.path.exists(trace):
            raise RuntimeError("the traced run did not finish (%s)" % seen)
        with open(trace, errors="replace") as f:
            return [(int(l.split(" ", 1)[0]), l.rstrip("\n")) for l in f if l[:1].isdigit()]

    def stop_run(self, n):
        """The program stopped (SIGSTOP) just before its n-th counted call,
        then the plug pulled: what a cut at that instant leaves on disk, the
        kernel's caches as they were. A run that ends first is cut after."""
        faults = os.path.join(self.dir, "faults.txt")
        plain = self.shimmed(["KORVATEN_CRASH_AT=%d:STOP" % n, "KORVATEN_FAULT_LOG=" + faults])
        self.job("idle")
        self.command = plain
        g = self.boot("cut")
        if g.wait_for(["PC-START"], time.monotonic() + 120) != "PC-START":
            g.cut()
            self.error = "the guest did not start the run: " + " | ".join(g.output()[-4:])
            return
        # The shim writes its line before it stops the program (the trial
        # folder is the host's own, through hostfs); then a moment for the
        # stop itself.
        deadline = time.monotonic() + 60
        ended = None
        while time.monotonic() < deadline:
            ended = g.wait_for(["PC-END"], time.monotonic() + 0.05)
            if ended is not None or (os.path.exists(faults) and "crash:" in open(faults).read()):
                break
        time.sleep(0.2)
        g.cut()
        self.kind, self.delay = "stop", 0
        if ended == "PC-END":
            self.notes.append("the run ended before call %d" % n)

    def place_state(self, state):
        """Puts on the card, by hand, a state that a cut leaves only in a
        window too short for random cuts to find often; the next run must
        then finish as after any cut. "empty-name": the rename that gives a
        copy its final name cut between the folder's flush and the file's
        (the final entry empty, the copy's still there, the reservation);
        "copy-whole": a rename on the card (a copy there) cut after the
        copy's flushes, before the original's removal."""
        rom = next(r for r in self.roms if not r["good"])
        folder = self.layout["dst"] if self.layout["dst"] is not None else self.layout["src"]
        final = new_name(rom["name"], self.layout["rename"]) if self.layout["rename"] else rom["name"]
        number = "%08x" % random.Random(self.seed).getrandbits(32)
        files = {final + ".%08x.resv" % leftover_mark("resv", final, ""): b""}
        if state == "empty-name":
            files[final] = b""
            files[final + ".%s%08x.part" % (number, leftover_mark("part", final, number))] = rom["data"]
        else:
            files[final] = rom["data"]
        if self.layout["rename"] and self.layout["dst"] is not None:
            # Renamed where it was, then under way to the card.
            assert self.layout["src"][0] == "host"
            src = os.path.join(self.dir, self.layout["src"][1])
            os.rename(os.path.join(src, rom["name"]), os.path.join(src, final))
        local = os.path.join(self.dir, "state")
        os.makedirs(local)
        run(["mmd", "-D", "s", "-i", self.card_img, "::" + folder[1]], env=mtools_env())
        for name, data in files.items():
            with open(os.path.join(local, "f"), "wb") as f:
                f.write(data)
            r = run(["mcopy", "-i", self.card_img, os.path.join(local, "f"),
                     "::%s/%s" % (folder[1], name)], env=mtools_env())
            if r.returncode != 0:
                raise RuntimeError("mcopy: " + r.stdout.decode(errors="replace"))
        shutil.rmtree(local)

    def cut_run(self):
        self.job("idle")
        g = self.boot("cut")
        start = g.wait_for(["PC-START"], time.monotonic() + 120)
        if start != "PC-START":
            g.cut()
            self.error = "the guest did not start the run (%s): %s" % (start, " | ".join(g.output()[-4:]))
            return
        t0 = g.events["PC-START"][0]
        if self.cut[0] == "during":
            # The k-th ROM's move begun, then a random instant (k = 0: the
            # run's start, before the move-to folder is made).
            k, extra = self.cut[1], self.cut[2]
            anchor = t0 if k == 0 else g.wait_for_missing(k, t0 + 120)
            cut_at = (anchor if anchor is not None else time.monotonic()) + extra
            seen = g.wait_for(["PC-END"], cut_at)
            if seen is None:
                g.cut()
                self.kind, self.delay = "during", g.cut_time - t0
                if "PC-END" in g.events and g.events["PC-END"][0] <= g.cut_time:
                    end = g.events["PC-END"][0]
                    self.run_seconds = end - t0
                    self.kind, self.delay = "after", g.cut_time - end
            elif seen == "PC-END":
                # The run was faster than the draw: an early cut after it.
                end = g.events["PC-END"][0]
                self.run_seconds = end - t0
                left = cut_at - time.monotonic()
                if left > 0:
                    time.sleep(left)
                g.cut()
                self.kind, self.delay = "after", cut_at - end
            else:
                g.cut()
        else:
            seen = g.wait_for(["PC-END"], t0 + 120)
            if seen == "PC-END":
                end = g.events["PC-END"][0]
                self.run_seconds = end - t0
                time.sleep(max(0.0, end + self.cut[1] - time.monotonic()))
                g.cut()
                self.kind, self.delay = "after", self.cut[1]
            else:
                g.cut()
        out = g.output()
        if "PC-ERROR" in g.events:
            self.error = "the guest: " + g.events["PC-ERROR"][1]
        elif self.kind is None:
            self.error = "the run did not end within 120 s: " + " | ".join(out[-4:])
        elif "PC-END" in g.events and g.events["PC-END"][1] != "0":
            self.failures.append("the cut run itself exited %s: %s" % (
                g.events["PC-END"][1], " | ".join(l for l in out if "Error" in l)[:300]))

    # --- reading the volumes back

    def read_volumes(self, tag, after_cut):
        """Returns {(volume, folder): {name: entry}} for the source and the
        target; an entry is ("file", bytes) or ("dir", [names])."""
        out = os.path.join(self.dir, "read-" + tag)
        shutil.rmtree(out, ignore_errors=True)
        places = [self.layout["src"]] + ([self.layout["dst"]] if self.layout["dst"] else [])
        listing = {}
        for volume in ("card", "disk", "host"):
            folders = [f for v, f in places if v == volume]
            if not folders:
                continue
            where = os.path.join(out, volume)
            if volume == "host":
                where = self.dir
            else:
                img = self.card_img if volume == "card" else self.disk_img
                kind = self.card_kind if volume == "card" else "ext4"
                if kind == "vfat":
                    if after_cut:
                        found = fsck_report("vfat", img)
                        if found:
                            self.notes.append("fsck.vfat -n after the cut: " + found)
                    note = read_folders("vfat", img, folders, where)
                else:
                    copy = os.path.join(self.dir, "%s-%s-fsck.img" % (volume, tag))
                    found = fsck_report("ext4", img, copy)
                    if found and after_cut:
                        self.notes.append("e2fsck of the %s after the cut: %s" % (volume, found))
                    note = read_folders("ext4", copy, folders, where)
                    os.remove(copy)
                if note:
                    self.notes.append("reading the %s (%s): %s" % (volume, tag, " ".join(note.split())))
            for folder in folders:
                path = os.path.join(where, folder)
                entries = {}
                if os.path.isdir(path):
                    for name in os.listdir(path):
                        p = os.path.join(path, name)
                        if os.path.islink(p) and os.readlink(p) == "/nonexistent-unreadable":
                            entries[name] = ("unreadable", None)
                        elif os.path.isdir(p) and not os.path.islink(p):
                            entries[name] = ("dir", os.listdir(p))
                        elif os.path.isfile(p):
                            with open(p, "rb") as f:
                                entries[name] = ("file", f.read())
                        else:
                            entries[name] = ("other", None)
                listing[(volume, folder)] = entries
        return listing

    def allowed(self, rom):
        """The (place, name) pairs that may hold this ROM after a cut."""
        src, dst = self.layout["src"], self.layout["dst"]
        name, new = rom["name"], new_name(rom["name"], self.layout["rename"])
        if rom["good"]:
            return {(src, name)}
        if not self.layout["rename"]:
            return {(src, name), (dst, name)}
        if dst is None:
            return {(src, name), (src, new)}
        return {(src, name), (src, new), (dst, new)}

    def show(self, place):
        volume, folder = place
        return {"host": "disk:", "disk": "disk image:", "card": "card:"}[volume] + folder + "/"

    def census(self, listing):
        """Every ROM-named file, what it holds; every other entry."""
        by_sha = {r["sha"]: r for r in self.roms}
        romfiles, others = [], []
        for place, entries in listing.items():
            for name, (kind, content) in entries.items():
                if kind in ("file", "unreadable") and ROM_NAME.search(name):
                    rom = None if content is None else by_sha.get(hashlib.sha256(content).hexdigest())
                    romfiles.append((place, name, rom, content))
                else:
                    others.append((place, name, kind, content))
        return romfiles, others

    def describe(self, content):
        if content is None:
            return "unreadable (its clusters are broken)"
        if len(content) == 0:
            return "empty (0 bytes)"
        for r in self.roms:
            if r["data"].startswith(content):
                return "partial (%d of %d bytes of %s)" % (len(content), len(r["data"]), r["name"])
        return "foreign bytes (%d)" % len(content)

    def empty_entry(self, listing, place, name, content):
        """The one state a vfat card may show between the two flushes of
        the rename that gives a copy its final name (a move, or a rename
        on the card, which is a copy there): the final entry written, its
        clusters not yet (the folder goes first, so that no cut leaves one
        cluster chain under two names), beside the name's marked
        reservation, the ROM whole under a name it may have. The next run
        removes it."""
        if content != b"" or self.card_kind != "vfat" or place[0] != "card":
            return False
        resv = re.compile(r"^%s\.[0-9a-f]{8}\.resv$" % re.escape(name))
        if not any(resv.match(n) and e == ("file", b"") for n, e in listing.get(place, {}).items()):
            return False
        for rom in self.roms:
            if (place, name) in self.allowed(rom) and self.whole_somewhere(listing, rom):
                return True
        return False

    def whole_somewhere(self, listing, rom):
        """Whether the ROM is whole under a name it may have after a cut, or
        under its marked ".case" name (between the two steps of a new letter
        case; the next run gives it its name back)."""
        if any(listing.get(p, {}).get(n) == ("file", rom["data"]) for p, n in self.allowed(rom)):
            return True
        case = re.compile(r"^%s\.[0-9a-f]{16}\.case$" % re.escape(rom["name"]))
        return any(case.match(n) and e == ("file", rom["data"])
                   for n, e in listing.get(self.layout["src"], {}).items())

    def check_after_cut(self):
        # Snapshots of what the cut left, for a replay of a kept failure.
        for img in (self.card_img, self.disk_img):
            run(["cp", "--sparse=always", img, img[:-4] + "-after-cut.img"])
        if os.path.isdir(os.path.join(self.dir, "src")):
            shutil.copytree(os.path.join(self.dir, "src"), os.path.join(self.dir, "src-after-cut"))
        listing = self.read_volumes("after-cut", True)
        romfiles, others = self.census(listing)
        for place, name, rom, content in romfiles:
            if rom is None and self.empty_entry(listing, place, name, content):
                self.notes.append("after the cut %s%s is an empty entry beside its reservation" % (
                    self.show(place), name))
            elif rom is None:
                self.failures.append("after the cut %s%s is %s" % (self.show(place), name, self.describe(content)))
            elif (place, name) not in self.allowed(rom):
                self.failures.append("after the cut %s whole under %s%s, a name not its own" % (
                    rom["name"], self.show(place), name))
        for rom in self.roms:
            if not self.whole_somewhere(listing, rom):
                seen = []
                for place, name in sorted(self.allowed(rom)):
                    entry = listing.get(place, {}).get(name)
                    seen.append("%s%s %s" % (self.show(place), name,
                                             "absent" if entry is None else self.describe(entry[1])
                                             if entry[0] in ("file", "unreadable") else entry[0]))
                self.failures.append("after the cut %s is lost: %s" % (rom["name"], "; ".join(seen)))
        for place, name, kind, content in others:
            if name == LOG_NAME and kind == "file":
                continue
            if kind in ("file", "unreadable") and MARKED_FILE.match(name):
                continue
            if kind == "file" and MARKED_RESV.match(name) and not content:
                continue
            self.failures.append("after the cut an unrecognised leftover %s%s (%s)" % (
                self.show(place), name, kind))

    def next_run(self):
        self.job("finish")
        g = self.boot("next")
        seen = g.wait_for(["PC-DONE"], time.monotonic() + 180)
        g.finish(30)
        out = g.output()
        self.next_output = out
        self.recovered = sum(1 for l in out if l.startswith("Recovered: "))
        self.kept = sum(1 for l in out if l.startswith("Kept: "))
        if "PC-ERROR" in g.events:
            self.error = "the next guest: " + g.events["PC-ERROR"][1]
            return
        if "PC-END" not in g.events:
            self.failures.append("the next run did not end (%s): %s" % (seen, " | ".join(out[-3:])))
            return
        rc = g.events["PC-END"][1]
        if rc != "0":
            errors = [l for l in out if "Error" in l or l.startswith("Kept: ")]
            self.failures.append("the next run exited %s: %s" % (rc, " | ".join(errors)[:300]))
        if seen != "PC-DONE":
            self.notes.append("the next guest could not unmount cleanly")
        listing = self.read_volumes("after-next", False)
        romfiles, others = self.census(listing)
        for place, name, rom, content in romfiles:
            if rom is None:
                self.failures.append("after the next run %s%s is %s" % (self.show(place), name, self.describe(content)))
        for rom in self.roms:
            copies = [(p, n) for p, n, r, _ in romfiles if r is rom]
            if len(copies) != 1:
                self.failures.append("after the next run %s is there %d times%s" % (
                    rom["name"], len(copies),
                    ": " + ", ".join(self.show(p) + n for p, n in copies) if copies else ""))
            elif rom["good"] and copies[0] != (self.layout["src"], rom["name"]):
                self.failures.append("after the next run the good ROM %s is at %s%s" % (
                    rom["name"], self.show(copies[0][0]), copies[0][1]))
            elif (not rom["good"] and self.layout["dst"] is not None
                  and copies[0][0] != self.layout["dst"] and rc == "0"):
                self.failures.append("after the next run %s is still at %s%s" % (
                    rom["name"], self.show(copies[0][0]), copies[0][1]))
        for place, name, kind, content in others:
            if name == LOG_NAME and kind == "file":
                continue
            if kind == "file" and MARKED_RESV.match(name) and content:
                continue  # a reservation with something in it is the user's
            self.failures.append("after the next run a leftover %s%s (%s)" % (self.show(place), name, kind))


# ---------------------------------------------------------------- probes

PROBE_BYTES = 100000
# Each way of writing a file, in a guest of its own (a flush of one file
# writes every dirty block it shares with others: FAT's directory blocks),
# and the file to look at. "w X" writes 100,000 random bytes to X and
# closes it; "sync X" is fsync(X) (a folder too).
PROBES = [
    ("written, still open", "exec 3>a; head -c %d /dev/urandom >&3" % PROBE_BYTES, "a"),
    ("closed", "w a", "a"),
    ("fsync", "w a; sync a", "a"),
    ("fsync, rename to b", "w a; sync a; mv a b", "a b"),
    ("fsync, rename to b, fsync of the folder", "w a; sync a; mv a b; sync .", "a b"),
    ("fsync, rename to b, fsync of b", "w a; sync a; mv a b; sync b", "a b"),
    ("fsync, rename to b, fsync of b and the folder", "w a; sync a; mv a b; sync b; sync .", "a b"),
    ("fsync, removed", "w a; sync a; sync .; rm a", "a"),
    ("fsync, removed, fsync of the folder", "w a; sync a; sync .; rm a; sync .", "a"),
    ("new folder, its file fsynced", "mkdir d; w d/a; sync d/a", "d/a"),
    ("new folder, its file and it fsynced", "mkdir d; w d/a; sync d/a; sync d", "d/a"),
    ("new folder, its file, it and its parent fsynced", "mkdir d; w d/a; sync d/a; sync d; sync .", "d/a"),
]


def probe(cfg, card, index):
    """What a cut 1 s after one way of writing leaves on the card. The
    first two check that the cut drops what was not flushed (else nothing
    here tests power cuts); the rest show which flushes the file system
    honours. Returns (what was found, None) or (None, why not)."""
    kind, opts = CARDS[card]
    label, script, path = PROBES[index]
    d = os.path.join(cfg.work, "probe-%s-%d" % (card, index))
    os.makedirs(os.path.join(d, "card"))
    os.makedirs(os.path.join(d, "disk"))
    img = os.path.join(d, "card.img")
    disk = os.path.join(d, "disk.img")
    make_vfat(img) if kind == "vfat" else make_ext4(img, "64M")
    make_ext4(disk, "8M")
    lines = ["H=%s" % cfg.helper]
    if kind == "vfat":
        lines.append("$H load " + " ".join(os.path.join(cfg.modules, m) for m in (
            "fat/fat.ko", "fat/vfat.ko", "nls/nls_cp437.ko", "nls/nls_iso8859-1.ko")))
    lines += ["mount -t %s %s /dev/ubda %s/card || echo PC-ERROR mount" % (kind, ("-o " + opts) if opts else "", d),
              "cd %s/card" % d,
              "w() { head -c %d /dev/urandom > \"$1\"; }" % PROBE_BYTES,
              script,
              "echo PC-END 0", "while :; do sleep 3600; done"]
    with open(os.path.join(d, "job.sh"), "w") as f:
        f.write("\n".join(lines) + "\n")
    g = Guest(d, "probe", [img, disk], cfg.helper, cfg.mem, cfg.uml_env)
    seen = g.wait_for(["PC-END"], time.monotonic() + 120)
    if seen != "PC-END":
        g.cut()
        return None, "the probe guest did not run (%s): %s" % (seen, " | ".join(g.output()[-5:]))
    time.sleep(1)
    g.cut()
    out = os.path.join(d, "read")
    os.makedirs(out)
    if kind == "vfat":
        for name in ("a", "b", "d"):
            run(["mcopy", "-s", "-n", "-i", img, "::" + name, out + "/"], env=mtools_env())
    else:
        copy = img + ".fsck"
        fsck_report("ext4", img, copy)
        read_folders("ext4", copy, [""], out)
    found = []
    for name in path.split():
        got = os.path.join(out, name)
        size = os.path.getsize(got) if os.path.isfile(got) else None
        found.append(name + " " + ("absent" if size is None else "whole" if size == PROBE_BYTES
                                   else "empty" if size == 0 else "partial (%d bytes)" % size))
    shutil.rmtree(d, ignore_errors=True)
    return ", ".join(found), None


def probes(cfg, cards, jobs):
    """Every probe on every card, a few guests at once. False when the cut
    does not behave as a power cut on some card."""
    answers = {}
    todo = [(c, i) for c in cards for i in range(len(PROBES))]
    gate = threading.Semaphore(jobs)

    def one(c, i):
        with gate:
            try:
                answers[(c, i)] = probe(cfg, c, i)
            except Exception as e:
                answers[(c, i)] = (None, "%s: %s" % (type(e).__name__, e))

    threads = [threading.Thread(target=one, args=t) for t in todo]
    for th in threads:
        th.start()
    for th in threads:
        th.join()
    ok = True
    for c in cards:
        found = [answers[(c, i)] for i in range(len(PROBES))]
        errors = [e for r, e in found if e]
        if errors:
            log("powercut: probe %s: %s" % (c, errors[0]))
            ok = False
            continue
        log("powercut: probe %s, each way of writing and then a cut 1 s later:" % c)
        for (label, _, _), (result, _) in zip(PROBES, found):
            log("    %-48s %s" % (label, result))
        if found[0][0].endswith(" whole") or not found[2][0].endswith(" whole"):
            log("powercut: the cut on %s does not behave as a power cut (a file never flushed "
                "survived it, or one flushed did not): nothing here would test power cuts" % c)
            ok = False
    return ok


# ---------------------------------------------------------------- the plan

# The states placed by hand (Trial.place_state), in each mode that can
# leave them.
STATES = [("vfat:onto", "empty-name"), ("vfat:rename", "empty-name"),
          ("vfat:rename", "copy-whole"), ("vfat:rename-onto", "empty-name")]


# The stop sweep: in each of these modes, a traced run, then a cut at
# every call the shim counts in the second mis-matched ROM's rename or
# move (the first is the only one in a folder just made, whose entries all
# share one sector), each in a guest of its own.
SWEEP_MODES = ["vfat:onto", "vfat:rename", "vfat:within", "vfat:rename-onto", "vfat:case"]


def sweep_window(trace, roms):
    """The calls of the second ROM that the run renamed or moved: from its
    first call that changes a name (a rename, a link, a removal, the
    creation of a copy or a reservation) to the first such call of the
    third. The reader threads' calls that fall between count too."""
    first = {}
    for n, line in trace:
        func = line.split(" ", 2)[1] if line.count(" ") >= 2 else ""
        changes = func in ("renameat2", "rename", "link", "unlink") or any(
            k in line for k in (".part", ".case", ".resv"))
        for r in roms:
            stem = r["name"].rpartition(".")[0]
            if changes and not r["good"] and stem in line and r["name"] not in first:
                first[r["name"]] = n
    order = sorted(first.values())
    if len(order) < 3:
        return []
    return list(range(order[1], order[2]))


# What the next run must say of each.
STATE_LINES = {"empty-name": "an empty name left by a ", "copy-whole": "renamed whole to "}


def plan(modes, seed, per_mode):
    rng = random.Random(seed)
    trials = [(mode, rng.getrandbits(31), ("state", state)) for mode, state in STATES if mode in modes]
    for r in range(per_mode):
        shape = SHAPE[r % len(SHAPE)]
        for mode in modes:
            tseed = rng.getrandbits(31)
            if shape[0] == "during":
                trials.append((mode, tseed, ("during", None)))
            else:
                trials.append((mode, tseed, ("after", round(rng.uniform(shape[1], shape[2]), 2))))
    return trials


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--korvaten", required=True)
    ap.add_argument("--helper", required=True)
    ap.add_argument("--shim", default="", help="the fault shim, for the stop sweep (none: no sweep)")
    ap.add_argument("--no-sweep", action="store_true", help="no stop sweep")
    ap.add_argument("--seconds", type=float, default=300, help="time for the trials")
    ap.add_argument("--jobs", type=int, default=0, help="guests at once (default: by cores)")
    ap.add_argument("--seed", type=int, default=None)
    ap.add_argument("--modes", default="", help="comma-separated modes (default: all)")
    ap.add_argument("--per-mode", type=int, default=len(SHAPE))
    ap.add_argument("--trial", default="", help="one trial: MODE:SEED:during=S or MODE:SEED:after=S")
    ap.add_argument("--keep", default="", help="where to keep the first failed trial of each mode")
    ap.add_argument("--mem", type=int, default=128)
    ap.add_argument("--verbose", action="store_true", help="a line for every trial, not only the failed")
    cfg = ap.parse_args()
    cfg.korvaten = os.path.abspath(cfg.korvaten)
    cfg.helper = os.path.abspath(cfg.helper)
    cfg.shim = os.path.abspath(cfg.shim) if cfg.shim else ""
    mods = sorted(glob.glob("/usr/lib/uml/modules/*/kernel/fs"))
    if not mods:
        log("powercut: skipped: no modules of the user-mode Linux kernel in /usr/lib/uml/modules")
        return 1
    cfg.modules = mods[-1]
    cfg.kernel = mods[-1].split("/")[5]
    cfg.work = tempfile.mkdtemp(prefix="korvaten-powercut-", dir="/tmp")
    try:
        return trials(cfg)
    finally:
        shutil.rmtree(cfg.work, ignore_errors=True)


def uml_memory_dir(cfg):
    """UML maps its memory from a file it must be allowed to execute: in
    /dev/shm, else TMPDIR. Returns the environment for the guests, or None
    and the reason when no place works."""
    reasons = []
    for where in ("/dev/shm", cfg.work):
        env = dict(os.environ)
        env["TMPDIR"] = where
        if where == "/dev/shm" and not os.access(where, os.W_OK):
            reasons.append("/dev/shm is not writable")
            continue
        d = os.path.join(cfg.work, "boot-" + os.path.basename(where) or "x")
        os.makedirs(d)
        with open(os.path.join(d, "job.sh"), "w") as f:
            f.write("echo PC-END 0\n")
        cfg.uml_env = env
        g = Guest(d, "boot", [], cfg.helper, cfg.mem, env)
        seen = g.wait_for(["PC-END"], time.monotonic() + 60)
        g.finish(30)
        if seen == "PC-END":
            return env, None
        with open(os.path.join(d, "boot.console"), "rb") as f:
            text = f.read().decode(errors="replace")
        tail = " | ".join(l for l in text.splitlines()[-6:] if l.strip())
        reasons.append("with its memory in %s: %s" % (where, tail[:300]))
    return None, "; ".join(reasons)


def trials(cfg):
    if not os.access(UML, os.X_OK):
        log("powercut: skipped: %s is missing (package user-mode-linux)" % UML)
        return 1
    env, why = uml_memory_dir(cfg)
    if env is None:
        log("powercut: skipped: user-mode Linux cannot start here: " + why)
        log("powercut: nothing was tested")
        return 1
    cfg.uml_env = env
    log("powercut: user-mode Linux %s boots (memory file in %s), modules from %s" % (
        cfg.kernel, env["TMPDIR"], cfg.modules))

    if cfg.trial:
        mode, seed, cut = cfg.trial.rsplit(":", 2)
        kind, value = cut.split("=")
        if kind == "during":
            k, extra = value.split("+") if "+" in value else (0, value)
            todo = [(mode, int(seed), ("during", int(k), float(extra)))]
        elif kind == "state":
            todo = [(mode, int(seed), ("state", value))]
        elif kind == "stop":
            todo = [(mode, int(seed), ("stop", int(value)))]
        else:
            todo = [(mode, int(seed), ("after", float(value)))]
        modes = [mode]
    else:
        modes = [m for m in (cfg.modes.split(",") if cfg.modes else MODES) if m]
        for m in modes:
            if m not in MODES:
                log("powercut: no mode named %s (modes: %s)" % (m, ", ".join(MODES)))
                return 2
        seed = cfg.seed if cfg.seed is not None else random.SystemRandom().getrandbits(31)
        log("powercut: seed %d (--seed %d replays the plan)" % (seed, seed))
        todo = plan(modes, seed, cfg.per_mode)
    # Guests waiting for their cut cost next to nothing: many at once.
    jobs = cfg.jobs or min(24, max(16, 4 * len(os.sched_getaffinity(0))))
    start = time.monotonic()
    deadline = start + cfg.seconds

    # The probes first: each card's answer to each way of writing.
    if not probes(cfg, sorted({m.split(":")[0] for m in modes}), jobs):
        log("powercut: nothing was tested")
        return 1
    if not cfg.trial and not cfg.no_sweep:
        todo = sweep_plan(cfg, modes, seed) + todo
    done = []
    lock = threading.Lock()
    cond = threading.Condition(lock)
    running = [0]
    durations = {}      # the seconds one ROM took in the last runs, by mode
    overhead = [12.0]   # a trial's seconds beside its wait after the run
    skipped = []

    def worker(trial):
        t0 = time.monotonic()
        trial.go()
        if not trial.failures and not trial.error:
            shutil.rmtree(trial.dir, ignore_errors=True)
        with cond:
            if trial.run_seconds is not None:
                durations.setdefault(trial.mode, []).append(
                    trial.run_seconds / sum(1 for r in trial.roms if not r["good"]))
            spent = time.monotonic() - t0 - (trial.delay or 0)
            overhead[0] = max(overhead[0] * 0.8 + spent * 0.2, spent if len(done) < 2 else 0)
            done.append(trial)
            running[0] -= 1
            cond.notify_all()
        report_one(trial, cfg)

    threads = []
    log("powercut: up to %d trials, %d guests at once, %.0f s" % (len(todo), jobs, cfg.seconds))
    for index, (mode, tseed, cut) in enumerate(todo):
        with cond:
            while running[0] >= jobs:
                cond.wait()
            if cut[0] == "during" and cut[1] is None:
                # After the start of a random ROM's move (or of the run),
                # within about as long as one ROM took in the mode's last
                # runs.
                rng = random.Random(tseed)
                bad = sum(1 for r in make_roms(rng) if not r["good"])
                recent = durations.get(mode, [0.1])[-5:]
                cut = ("during", rng.randint(0, bad), round(rng.uniform(0, 1.5 * sum(recent) / len(recent)), 4))
            wait = cut[1] if cut[0] == "after" else 0
            if not cfg.trial and time.monotonic() + wait + overhead[0] > deadline:
                skipped.append((mode, tseed, cut))
                continue
            running[0] += 1
        trial = Trial(cfg, mode, tseed, cut, index)
        th = threading.Thread(target=worker, args=(trial,), daemon=True)
        th.start()
        threads.append(th)
    for th in threads:
        th.join()
    return summary(cfg, modes, done, skipped, time.monotonic() - start)


def sweep_plan(cfg, modes, seed):
    """The stop sweep's trials: a traced run in each sweep mode (at once),
    then one trial for each call of its window."""
    chosen = [m for m in SWEEP_MODES if m in modes]
    if not chosen:
        return []
    if not cfg.shim or not os.path.exists(cfg.shim):
        log("powercut: no stop sweep: the fault shim is not built (--shim)")
        return []
    rng = random.Random(seed ^ 0x5EED)
    traced = {}

    def trace(mode, tseed):
        t = Trial(cfg, mode, tseed, ("trace",), 900 + len(traced))
        try:
            t.setup()
            traced[mode] = (tseed, sweep_window(t.trace_run(), t.roms))
        except Exception as e:  # the harness's fault: said, and that mode is not swept
            traced[mode] = (tseed, [])
            log("powercut: no stop sweep in %s: %s: %s" % (mode, type(e).__name__, e))
        shutil.rmtree(t.dir, ignore_errors=True)

    threads = [threading.Thread(target=trace, args=(m, rng.getrandbits(31))) for m in chosen]
    for th in threads:
        th.start()
    for th in threads:
        th.join()
    todo = []
    for mode in chosen:
        tseed, window = traced[mode]
        if window:
            log("powercut: stop sweep in %s: calls %d to %d (seed %d)" % (
                mode, window[0], window[-1], tseed))
        todo += [(mode, tseed, ("stop", n)) for n in window]
    return todo


def describe_cut(t):
    if t.kind == "during":
        return "cut %.2f s into the run, %.3f s after the %s" % (
            t.delay, t.cut[2], "start" if t.cut[1] == 0 else "MISSING of ROM %d" % t.cut[1])
    if t.kind == "after":
        return "cut %.2f s after the run" % t.delay
    if t.cut[0] == "state":
        return "the state %s placed by hand" % t.cut[1]
    if t.cut[0] == "stop":
        return "stopped before call %d, then cut" % t.cut[1]
    return "cut %s=%s" % t.cut


def replay_arg(t):
    if t.cut[0] == "during":
        return "--trial %s:%d:during=%d+%s" % (t.mode, t.seed, t.cut[1], round(t.cut[2], 4))
    if t.cut[0] == "state":
        return "--trial %s:%d:state=%s" % (t.mode, t.seed, t.cut[1])
    if t.cut[0] == "stop":
        return "--trial %s:%d:stop=%d" % (t.mode, t.seed, t.cut[1])
    return "--trial %s:%d:after=%s" % (t.mode, t.seed, round(t.cut[1], 3))


def report_one(t, cfg):
    with PRINT:
        if t.error:
            print("  %-24s seed %-10d %s: could not run: %s" % (t.mode, t.seed, describe_cut(t), t.error))
        elif t.failures:
            print("  %-24s seed %-10d %s: FAILED (%s)" % (t.mode, t.seed, describe_cut(t), replay_arg(t)))
            for f in t.failures[:6]:
                print("      " + f)
            if len(t.failures) > 6:
                print("      ... and %d more" % (len(t.failures) - 6))
            for n in t.notes:
                print("      note: " + n)
        elif cfg.verbose:
            print("  %-24s seed %-10d %s: passed" % (t.mode, t.seed, describe_cut(t)))
            for n in t.notes:
                print("      note: " + n)
        sys.stdout.flush()


def summary(cfg, modes, done, skipped, seconds):
    log("")
    log("powercut: %d trials in %.0f s (%d left out for time)" % (len(done), seconds, len(skipped)))
    log("  (during/after: where the cut fell, the trials of a state placed by hand in neither; fsck: trials after whose cut fsck found more than the "
        "marks of an unclean end, such as clusters no file holds; error: trials the harness could not run)")
    log("  (ms a ROM: the median of the runs that ended before their cut, from start to end, "
        "over their mis-matched ROMs: what a rename or move costs in the mode)")
    log("  %-24s %7s %7s %7s %9s %8s %6s %9s  %s" % ("mode", "trials", "during", "after", "failures",
                                                      "fsck", "error", "ms a ROM", "what"))
    total_ok = total_failed = 0
    kept = set()
    for mode in modes:
        mine = [t for t in done if t.mode == mode]
        ran = [t for t in mine if t.error is None]
        failed = [t for t in ran if t.failures]
        fsck = [t for t in ran if any(n.startswith(("fsck", "e2fsck")) for n in t.notes)]
        during = sum(1 for t in ran if t.kind == "during")
        whole = [t.run_seconds * 1000 / sum(1 for r in t.roms if not r["good"])
                 for t in ran if t.run_seconds is not None and t.kind == "after"]
        log("  %-24s %7d %7d %7d %9d %8d %6d %9s  %s" % (
            mode, len(ran), during, sum(1 for t in ran if t.kind == "after"), len(failed), len(fsck),
            len(mine) - len(ran), "%.1f" % statistics.median(whole) if whole else "-", LAYOUTS[mode.split(":")[1]]["what"] + " (" + mode.split(":")[0] + ")"))
        total_ok += len(ran) - len(failed)
        total_failed += len(failed)
        if failed:
            lost = sum(1 for t in failed if any(" is lost" in f for f in t.failures))
            empty = sum(1 for t in failed if any("empty" in f or "partial" in f for f in t.failures))
            nxt = sum(1 for t in failed if any("next run exited" in f or "next run did not" in f
                                                for f in t.failures))
            left = sum(1 for t in failed if any("leftover" in f for f in t.failures))
            log("      failed trials with: a ROM lost %d, an empty or partial ROM name %d, "
                "the next run failing %d, a stray leftover %d" % (lost, empty, nxt, left))
            delays = sorted("%s %.1f s" % (t.kind, t.delay) for t in failed)
            log("      failed at: " + ", ".join(delays))
            if cfg.keep:
                first = failed[0]
                dest = os.path.join(cfg.keep, "%s-%d" % (mode.replace(":", "-"), first.seed))
                shutil.rmtree(dest, ignore_errors=True)
                os.makedirs(cfg.keep, exist_ok=True)
                run(["cp", "-a", "--sparse=always", first.dir, dest])
                with open(os.path.join(dest, "REPLAY"), "w") as f:
                    f.write("%s\n%s\n\n%s\n" % (describe_cut(first), replay_arg(first), "\n".join(first.failures)))
                kept.add(dest)
    errors = sum(1 for t in done if t.error)
    for t in [t for t in done if t.error][:5]:
        log("  could not run: %s seed %d: %s" % (t.mode, t.seed, t.error))
    for d in sorted(kept):
        log("powercut: kept %s (card-after-cut.img, disk-after-cut.img, src-after-cut/, consoles)" % d)
    log("powercut: %d passed, %d failed%s" % (total_ok, total_failed,
                                              ", %d could not run" % errors if errors else ""))
    if total_ok + total_failed == 0:
        log("powercut: nothing was tested")
        return 1
    return 1 if total_failed else 0


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/python3
"""Whole-run benchmark of korvaten against its peers.

Generates (once, cached) a seeded corpus of .nes files and DAT-style hash
files, then times in one run, alternating, whole processes on a warm page
cache: korvaten, cat, rhash --crc32, cksfv, a Python zlib.crc32 script and the
literal baseline (bench/literal). Every tool's checksums are checked against
the corpus manifest. Also times korvaten with larger hash files and measures
its peak memory over 1,000, 4,000 and 16,000 files. Then the reading-ahead
runs: korvaten against the build of an earlier commit (--baseline) and the
pure-read floors (bench/read_floor.cpp: 1, 2 and 8 threads, one a core and as
many as korvaten starts readers, through the buffer size this CPU reads
fastest with), on a warm cache,
on a cold one (every corpus file evicted from the page cache with
posix_fadvise DONTNEED before each run: a per-file eviction, not a drop of
all caches) and on one core (taskset -c 0). Writes bench/results/ (raw
timings and a JSON summary), BENCHMARKS.md and bench/throughput.png.

Normally started by bench/run-bench.sh, which installs the peers first.
Standard library only; the plot needs python3-matplotlib (system python).
"""
import argparse
import csv
import datetime
import hashlib
import json
import math
import os
import platform
import random
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
import zlib
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
KIB = 1024
MIB = 1024 * 1024

FULL = dict(files=4000, lo=24 * KIB, hi=1 * MIB, reps=7, small=16000, small_lo=2 * KIB,
            small_hi=16 * KIB, dats={"1.7 MB": 1_700_000, "20 MB": 20_000_000,
                                     "200 MB": 200_000_000}, found=0.9, readers=[0, 2, 4, 8, 16],
            share_files=300, share_delays=[1000, 2000], tiny=20000, tiny_size=40,
            hex=200_000_000, hex_label="200 MB")
SMOKE = dict(files=20, lo=24 * KIB, hi=64 * KIB, reps=1, small=40, small_lo=1 * KIB,
             small_hi=4 * KIB, dats={"170 kB": 170_000, "2 MB": 2_000_000}, found=0.9, readers=[1, 4],
             share_files=10, share_delays=[1000], tiny=200, tiny_size=40, hex=2_000_000,
             hex_label="2 MB")

# The read buffers read_floor tries; the fastest on this CPU reads for every
# pure-read floor on a local disk.
FLOOR_BUFFERS = [32 * KIB, 64 * KIB, 128 * KIB, 256 * KIB, 512 * KIB, 1 * MIB]


def usable_cores() -> int:
    """The cores this process may run on, as korvaten counts them."""
    try:
        return len(os.sched_getaffinity(0))
    except (AttributeError, OSError):
        return os.cpu_count() or 1


def readercount(cores: int) -> int:
    """The readers korvaten starts on this many cores (run/readahead.cpp)."""
    return 0 if cores <= 1 else 8 if cores < 8 else min(cores, 16)


def size_label(n: int) -> str:
    return f"{n // MIB} MiB" if n >= MIB else f"{n // KIB} KiB"


def log(msg: str) -> None:
    print(msg, flush=True)


# ---------------------------------------------------------------- generation

def gen_corpus(folder: Path, count: int, lo: int, hi: int, seed: int) -> list:
    """Files of log-uniform sizes in [lo, hi] with a 16-byte iNES header and
    random contents. Cached: the manifest is written last."""
    manifest = folder / "manifest.json"
    if manifest.exists():
        return json.loads(manifest.read_text())
    if folder.exists():
        shutil.rmtree(folder)
    folder.mkdir(parents=True)
    rng = random.Random(seed)
    entries = []
    log(f"generating {count} files in {folder} ...")
    for i in range(count):
        size = int(math.exp(rng.uniform(math.log(lo), math.log(hi))))
        body = rng.randbytes(size - 16)
        header = b"NES\x1a" + bytes([rng.randrange(1, 64), rng.randrange(0, 32)]) + bytes(10)
        name = f"Bench Title {i:05d} (World).nes"
        (folder / name).write_bytes(header + body)
        entries.append(dict(name=name, size=size, crc=zlib.crc32(body),
                            whole=zlib.crc32(body, zlib.crc32(header)),
                            md5=hashlib.md5(body).hexdigest().upper(),
                            sha1=hashlib.sha1(body).hexdigest().upper()))
    manifest.write_text(json.dumps(entries))
    return entries


def link_subset(folder: Path, source: Path, entries: list) -> None:
    """A corpus of the first files of another, as hard links."""
    done = folder / "manifest.json"
    if done.exists():
        return
    if folder.exists():
        shutil.rmtree(folder)
    folder.mkdir(parents=True)
    for e in entries:
        os.link(source / e["name"], folder / e["name"])
    done.write_text(json.dumps(entries))


def dat_entry(name: str, size: int, crc: int, md5: str, sha1: str) -> str:
    return (f'\t<game name="{name}">\n\t\t<description>{name}</description>\n'
            f'\t\t<rom name="{name}.nes" size="{size}" crc="{crc:08X}" md5="{md5}" '
            f'sha1="{sha1}"/>\n\t</game>\n')


def text_hits(text: str, entries: list) -> set:
    """The answer a plain search of the hash text gives, for every file: the
    names whose eight checksum digits occur in it."""
    wanted = {"%08X" % e["crc"]: e["name"] for e in entries}
    hits = set()
    for m in re.finditer(r"[0-9A-Fa-f]{8,}", text):
        run = m.group(0).upper()
        for i in range(len(run) - 7):
            name = wanted.get(run[i:i + 8])
            if name:
                hits.add(name)
    return hits


def gen_tiny(folder: Path, count: int, size: int, seed: int) -> list:
    """count files of exactly size bytes (a 16-byte iNES header and random
    contents), for the cost of a file apart from its bytes. Cached."""
    manifest = folder / "manifest.json"
    if manifest.exists():
        return json.loads(manifest.read_text())
    if folder.exists():
        shutil.rmtree(folder)
    folder.mkdir(parents=True)
    rng = random.Random(seed)
    entries = []
    log(f"generating {count} files of {size} bytes in {folder} ...")
    for i in range(count):
        body = rng.randbytes(size - 16)
        name = f"Tiny Title {i:05d} (World).nes"
        (folder / name).write_bytes(b"NES\x1a" + bytes(12) + body)
        entries.append(dict(name=name, size=size, crc=zlib.crc32(body)))
    manifest.write_text(json.dumps(entries))
    return entries


def gen_dat(path: Path, entries: list, target: int, found: float, seed: int) -> set:
    """A No-Intro-like XML DAT of about target bytes: a share `found` of the
    corpus files, the rest filler entries with random hashes. Returns the
    names of the corpus files whose checksum text occurs in it: those listed,
    and any whose eight digits the filler's hashes happen to contain."""
    found_file = path.with_suffix(".found.json")
    if path.exists() and found_file.exists():
        return set(json.loads(found_file.read_text()))
    log(f"generating {path.name} ...")
    rng = random.Random(seed)
    listed = [e for e in entries if rng.random() < found]
    parts = [dat_entry(e["name"][:-4], e["size"], e["crc"], e["md5"], e["sha1"]) for e in listed]
    size = sum(len(p) for p in parts)
    n = 0
    while size < target:
        name = f"Filler Title {n:07d} ({rng.choice(['Europe', 'Japan', 'USA'])})"
        p = dat_entry(name, rng.choice([24592, 40976, 131088, 262160, 524304]),
                      rng.getrandbits(32), "%032X" % rng.getrandbits(128),
                      "%040X" % rng.getrandbits(160))
        parts.append(p)
        size += len(p)
        n += 1
    rng.shuffle(parts)
    head = ('<?xml version="1.0"?>\n<datafile>\n\t<header>\n\t\t<name>Benchmark set</name>\n'
            '\t\t<description>Generated for korvaten benchmarks</description>\n\t</header>\n')
    text = head + "".join(parts) + "</datafile>\n"
    hits = text_hits(text, entries)
    assert all(e["name"] in hits for e in listed)
    tmp = path.with_suffix(".tmp")
    with open(tmp, "w", newline="\n") as f:
        f.write(text)
    tmp.replace(path)
    found_file.write_text(json.dumps(sorted(hits)))
    return hits


def gen_hexdat(path: Path, size: int, seed: int) -> None:
    """A hash file of size random hex digits and nothing else: every byte but
    the first seven ends a window. Cached."""
    if path.exists() and path.stat().st_size == size:
        return
    log(f"generating {path.name} ...")
    rng = random.Random(seed)
    tmp = path.with_suffix(".tmp")
    with open(tmp, "w", newline="\n") as f:
        left = size
        while left > 0:
            n = min(left, 1 << 24)
            f.write(rng.randbytes((n + 1) // 2).hex().upper()[:n])
            left -= n
    tmp.replace(path)


def count_windows(path: Path) -> int:
    """Windows of eight hex digits in a hash file, up to its first zero byte."""
    data = path.read_bytes().split(b"\0", 1)[0]
    return sum(len(m.group(0)) - 7 for m in re.finditer(rb"[0-9A-Fa-f]{8,}", data))


# ------------------------------------------------------------------- running

def run(argv, cwd, out_path, env=None, cpu=None):
    """Runs one process with stdin from /dev/null and stdout to out_path;
    returns (wall seconds, peak RSS in KiB, exit status). Appends its CPU
    seconds (user + system) to the list cpu when given."""
    with open(os.devnull, "rb") as devin, open(out_path, "wb") as out:
        start = time.perf_counter()
        proc = subprocess.Popen(argv, cwd=cwd, stdin=devin, stdout=out, stderr=subprocess.PIPE,
                                env=env)
        _, status, usage = os.wait4(proc.pid, 0)
        wall = time.perf_counter() - start
        proc.returncode = os.waitstatus_to_exitcode(status)
        proc.stderr.close()
    if cpu is not None:
        cpu.append(usage.ru_utime + usage.ru_stime)
    return wall, usage.ru_maxrss, proc.returncode


def parse_report(text: str) -> dict:
    """korvaten's and the literal build's report: name -> (crc, found)."""
    rx = re.compile(r"^ *\d+ / +\d+ \( *\d+%\) - (FOUND|MISSING)\t0x([0-9A-F]{8}) (.*)$")
    out = {}
    for line in text.splitlines():
        m = rx.match(line)
        if m:
            out[m.group(3)] = (int(m.group(2), 16), m.group(1) == "FOUND")
    return out


def parse_sfv(text: str) -> dict:
    """rhash --crc32 and cksfv: "path CRC" lines after ';' comments."""
    out = {}
    for line in text.splitlines():
        if line.startswith(";") or not line.strip():
            continue
        path, crc = line.rsplit(" ", 1)
        out[os.path.basename(path)] = (int(crc, 16), None)
    return out


def parse_py(text: str) -> dict:
    out = {}
    for line in text.splitlines():
        crc, name = line.split(" ", 1)
        out[name] = (int(crc, 16), None)
    return out


def check(tool: dict, text: str, entries: list, listed: set) -> str:
    """Empty when the tool's output agrees with the manifest, else a reason."""
    got = tool["parse"](text)
    key = tool["crc"]
    if len(got) != len(entries):
        return f"{len(got)} results for {len(entries)} files"
    for e in entries:
        if e["name"] not in got:
            return f"no result for {e['name']}"
        crc, found = got[e["name"]]
        if crc != e[key]:
            return f"{e['name']}: {crc:08X}, expected {e[key]:08X}"
        if found is not None and found != (e["name"] in listed):
            return f"{e['name']}: FOUND/MISSING wrong"
    return ""


def need_build(korvaten: str, scratch: Path) -> tuple:
    if korvaten:
        kbin = Path(korvaten).resolve()
    else:
        kbin = ROOT / "build" / "korvaten"
        hooks = ROOT / "build" / "tests" / "korvaten-hooks"
        if not kbin.exists() or not hooks.exists():
            log("building korvaten and its test build korvaten-hooks (cmake --preset default) ...")
            subprocess.run(["cmake", "--preset", "default"], cwd=ROOT, check=True,
                           stdout=subprocess.DEVNULL)
            subprocess.run(["cmake", "--build", "--preset", "default", "--target", "korvaten",
                            "korvaten-hooks"], cwd=ROOT, check=True, stdout=subprocess.DEVNULL)
    lit_build = scratch / "build-literal"
    subprocess.run(["cmake", "-S", str(ROOT / "bench" / "literal"), "-B", str(lit_build),
                    "-G", "Ninja", "-DCMAKE_BUILD_TYPE=Release"], check=True,
                   stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", str(lit_build)], check=True, stdout=subprocess.DEVNULL)
    return kbin, lit_build / "korvaten-literal"


def summary(times: list) -> dict:
    return dict(median=statistics.median(times), min=min(times), max=max(times), n=len(times))


# ------------------------------------------------------------------- reports

def git_describe() -> str:
    try:
        rev = subprocess.run(["git", "rev-parse", "--short", "HEAD"], cwd=ROOT, check=True,
                             capture_output=True, text=True).stdout.strip()
        dirty = subprocess.run(["git", "status", "--porcelain", "--untracked-files=no"],
                               cwd=ROOT, capture_output=True, text=True).stdout.strip()
        return rev + (" (with uncommitted changes)" if dirty else "")
    except (OSError, subprocess.CalledProcessError):
        return "unknown"


def cpu_model() -> str:
    try:
        for line in open("/proc/cpuinfo"):
            if line.startswith("model name"):
                return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return platform.processor() or "unknown"


def plot(results: dict, path: Path) -> bool:
    try:
        import matplotlib
        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError:
        log("matplotlib missing (apt python3-matplotlib): no plot")
        return False
    gb = results["corpus_bytes"] / 1e9
    rows = [r for r in results["tools"] if r["group"] == "peers"]
    rows.sort(key=lambda r: r["median"])
    big = [r for r in results["tools"] if r["group"] == "hash sizes" and
           r["name"].startswith("korvaten (")]
    fig, axes = plt.subplots(1, 2, figsize=(11, 4.2),
                             gridspec_kw={"width_ratios": [3, 2]})
    ax = axes[0]
    names = [r["name"] for r in rows]
    med = [gb / r["median"] for r in rows]
    lo = [m - gb / r["max"] for m, r in zip(med, rows)]
    hi = [gb / r["min"] - m for m, r in zip(med, rows)]
    colors = ["#d62728" if r["name"] == "korvaten" else "#7f7f7f" for r in rows]
    ax.barh(names, med, xerr=[lo, hi], color=colors, capsize=3)
    for i, (m, r) in enumerate(zip(med, rows)):
        ax.text(gb / r["min"], i, f"  {m:.2f} GB/s ({r['median']:.2f} s)", va="center",
                fontsize=8)
    ax.set_xlabel("throughput, GB/s (corpus bytes / median wall time)")
    ax.set_title(f"{results['files']} files, {gb:.2f} GB, warm cache", fontsize=10)
    ax.set_xlim(0, max(gb / r["min"] for r in rows) * 1.5)
    ax.invert_yaxis()
    ax = axes[1]
    names = [r["dat"] for r in big]
    med = [r["median"] for r in big]
    ax.bar(names, med, color="#d62728",
           yerr=[[m - r["min"] for m, r in zip(med, big)],
                 [r["max"] - m for m, r in zip(med, big)]], capsize=3)
    for i, m in enumerate(med):
        ax.text(i, m, f"{m:.3f} s", ha="center", va="bottom", fontsize=8)
    ax.set_ylabel("korvaten median wall time, s")
    ax.set_xlabel("hash file size")
    ax.set_title("korvaten by hash file size", fontsize=10)
    fig.tight_layout()
    fig.savefig(path, dpi=110)
    plt.close(fig)
    return True


def first_label(results: dict) -> str:
    return next(iter(results["dat_bytes"]))


def last_label(results: dict) -> str:
    return list(results["dat_bytes"])[-1]


def append_renames(path: Path, korvaten: Path) -> None:
    """What a rename and a move of a mis-matched ROM cost on each medium
    (bench/rename-cost.sh, which mounts the FUSE cards as root)."""
    text = ["", "## What a rename costs on each medium", "",
            "60 small mis-matched ROMs renamed by `korvaten -r*_bad.*` against the same 60 renamed by "
            "`mv -n`, and 60 moved into a sub-folder by `-m` (`bench/rename-cost.sh`). A rename or move "
            "pays its flushes (the file under its new name, its folder; on the kernel's vfat the whole "
            "file system), and where the file system refuses `RENAME_NOREPLACE` (the FUSE cards) a "
            "reservation made and removed; a file that is only checked pays none of it.", ""]
    try:
        out = subprocess.run(["bash", str(ROOT / "bench" / "rename-cost.sh"), str(korvaten), "60"],
                             capture_output=True, text=True, timeout=600)
        text += out.stdout.rstrip("\n").split("\n")
        if out.stderr.strip():
            text += ["", out.stderr.strip()]
    except (OSError, subprocess.SubprocessError) as e:
        text.append(f"(not measured: {e})")
    with path.open("a") as f:
        f.write("\n".join(text) + "\n")


def write_markdown(results: dict, path: Path, with_plot: bool) -> None:
    gb = results["corpus_bytes"] / 1e9
    tools = {r["name"]: r for r in results["tools"]}
    k = tools["korvaten"]["median"]
    lines = [
        "# Benchmarks",
        "",
        "Regenerate everything on this page (corpus cached in `$KORVATEN_BENCH_DIR`, default",
        "`/tmp/korvaten-bench`; raw results in `bench/results/`) with one command:",
        "",
        "    bench/run-bench.sh",
        "",
        f"Last run: {results['date']}, korvaten commit {results['commit']}, "
        f"{results['cpu']}, {results['cores']} cores, Linux {results['kernel']}; "
        f"load average {results['load']} when the run started, "
        f"{results.get('load_end', '?')} when it ended (other work on the machine makes the "
        "wall times noisy; compare figures of one run only)."
        + (" The machine was shared: other builds and tests ran beside this run." if
           results.get("shared") else "")
        + " Every figure on this page comes from this run on this CPU; the figures of earlier "
        "runs on another CPU (an Intel Xeon, up to commit 17da3d4) are in this file's history.",
        "",
        f"Corpus: {results['files']} .nes files, sizes log-uniform {results['lo'] // KIB} KiB to "
        f"{results['hi'] // KIB} KiB, {results['corpus_bytes']:,} bytes, seed {results['seed']}; "
        f"a No-Intro-like XML DAT (crc, md5 and sha1 per entry, upper-case hex) listing "
        f"{int(results['found'] * 100)}% of them, filled to "
        + ", ".join(f"{k2} ({v:,} bytes)" for k2, v in results["dat_bytes"].items()) + ".",
        "",
        "Whole-process wall time, warm page cache, all tools alternating in one run, "
        f"{results['reps']} repetitions after one warm-up round; korvaten and the literal build "
        "run with stdin from /dev/null, every tool's output goes to a file (cat's to /dev/null). "
        "Every tool's checksums were checked against the corpus manifest (korvaten, the literal "
        "build and the Python script: CRC-32 after the 16-byte header, plus FOUND/MISSING for "
        "the first two; rhash and cksfv: CRC-32 of the whole file).",
        "",
        "| tool | command | median s | min s | max s | GB/s | median / korvaten |",
        "|---|---|---:|---:|---:|---:|---:|",
    ]
    for r in results["tools"]:
        lines.append(f"| {r['name']} | `{r['cmd']}` | {r['median']:.3f} | {r['min']:.3f} | "
                     f"{r['max']:.3f} | {gb / r['median']:.2f} | {r['median'] / k:.2f} |")
    lines += ["", "Peak resident memory of korvaten (`/usr/bin/time -v`, maximum resident set size). "
              "Each reader thread reads through a 1 MiB buffer of its own, of which a local disk's "
              "run touches only the first 128 KiB (a share's, as far as the largest file), and "
              "only as far as the largest file it read, so the corpus of small files peaks lower; "
              "the peak does not grow with the number of files. A window is a run of eight hex "
              "digits that a lookup may match: every one is indexed."
              + (f" `korvaten at {results['also']}` is the build before this change, measured "
                 "in the same run." if results.get("also") else ""),
              "", "| run | files | bytes | hash file | windows | peak RSS KiB |",
              "|---|---:|---:|---|---:|---:|"]
    for m in results["rss"]:
        lines.append(f"| {m.get('who', 'korvaten')} | {m['files']:,} | {m['bytes']:,} | "
                     f"{m['dat']} | {m.get('windows', 0):,} | {m['rss_kib']:,} |")
    cost = []
    for who in dict.fromkeys(m.get("who", "korvaten") for m in results["rss"]):
        mine = {m.get("key"): m for m in results["rss"] if m.get("who", "korvaten") == who
                and m["files"] == results["files"]}
        small, large = mine.get(first_label(results)), mine.get(last_label(results))
        hexes = mine.get("hex")
        if small and large and large["windows"] > small["windows"]:
            per = (large["rss_kib"] - small["rss_kib"]) * KIB / (large["windows"] - small["windows"])
            text = (f"{who}: {per:.2f} bytes a window at the peak with the DATs (the peak with "
                    f"the {large['dat']} DAT less that with the {small['dat']} one, over the "
                    "windows it adds)")
            if hexes and hexes["windows"]:
                text += (f", {hexes['rss_kib'] * KIB / hexes['windows']:.2f} bytes with "
                         f"{hexes['dat']} ({hexes['rss_kib'] / KIB:,.0f} MiB)")
            cost.append(text)
    if cost:
        lines += ["", "What a window costs: " + "; ".join(cost) + "."]
    lines += ["", "Large hash files are read and indexed on every core while the readers read: "
              "the file is read in pieces of 256 KiB to 1 MiB (some 16 a worker), one after "
              "another, each in a turn of its own, and the worker that read a piece scans it at "
              "once, while it is still in that core's "
              "cache, keeping each run of eight or more hex digits packed two digits to a byte "
              "(a run of exactly eight as its 4-byte value). The same workers then count the "
              "windows of each of the index's 65536 groups, lay the groups out, place every "
              "window and sort the groups' lists, each step split among them: a worker for "
              "every 2 MiB of the file, up to one a core. A file under 4 MiB, or a run on one "
              "core, is indexed on the run's thread alone, as before. "
              "The blocks of 4 MiB or more ask for transparent huge pages (madvise), so that one "
              "page fault maps 2 MiB rather than 4 KiB; in a virtual machine each fault costs "
              "microseconds, and memory the machine has not touched lately costs far more the "
              "first time (the host backs it then), which is why fewer bytes a window also "
              "means less time. Transparent huge pages on this machine: "
              f"{results.get('huge_pages', 'not recorded')}."]
    alone = results.get("alone") or []
    if alone:
        lines += ["", "The hash file alone: korvaten over a folder of one ROM file (no reader "
                  "runs beside the index), and the hash file read through one descriptor by "
                  f"`cat`, alternating in one loop, {results['reps']} repetitions after a "
                  "warm-up round.", "", "| run | command | median s | min / max | CPU s |",
                  "|---|---|---:|---:|---:|"]
        for r in alone:
            lines.append(f"| {r['name']} | `{r['cmd']}` | {r['median']:.3f} | {r['min']:.3f} / "
                         f"{r['max']:.3f} | {r['cpu']:.3f} |")
        by = {(r["name"].split(",")[0], r["dat"]): r["median"] for r in alone}
        small, large = first_label(results), last_label(results)
        if ("korvaten", small) in by and ("korvaten", large) in by and ("cat", large) in by:
            lines += ["", f"What bounds a large hash file here: alone, the {large} DAT takes "
                      f"{by[('korvaten', large)]:.3f} s against {by[('korvaten', small)]:.3f} s "
                      f"for the {small} one, and `cat` takes {by[('cat', large)]:.3f} s to read "
                      "it: the pieces are read through the one descriptor one after another, "
                      "each in its worker's turn, while the others scan theirs; after the "
                      "reading, placing tens of millions of windows in the index and sorting "
                      "its lists are work on every core that grows with the file."]
    ahead = results.get("readahead")
    bufs = results.get("buffers") or dict(best=MIB, threads=1, medians={})
    bufs["medians"] = {int(b): t for b, t in bufs["medians"].items()}
    if ahead and ahead["rows"]:
        before = f"build before ({results['baseline']})"
        res = ahead.get("resident")
        evicted = (f"After an eviction, fincore counted {res[0]:,} of the corpus's {res[1]:,} "
                   "bytes still in the page cache." if res else
                   "(fincore missing: the eviction was not checked.)")
        lines += ["", "Reading ahead: korvaten against the build before it"
                  + (f" (commit {results['baseline']}, built by the script)" if results["baseline"]
                     else "") + " and against threads that only read (`bench/read_floor.cpp`: "
                  "each corpus file opened in the enumeration's order and read through a buffer "
                  f"of {size_label(bufs['best'])}, nothing computed; with WILLNEED, one thread "
                  "first asks the kernel for the next 4 files). The buffer is the size with which "
                  f"{bufs['threads']} threads, one a core, read the warm corpus fastest here ("
                  + ", ".join(f"{size_label(b)} {t:.3f} s" for b, t in bufs["medians"].items())
                  + f"; medians of {results['reps']}, alternating); the warm floor is one thread "
                  f"a core and as many threads as korvaten starts readers here "
                  f"({results['readers']}). Warm: the page cache holds the corpus. Cold: before every "
                  "run, each corpus file's pages are dropped with posix_fadvise(POSIX_FADV_DONTNEED)"
                  ", file by file; this is a per-file eviction, not a drop of all caches (the DAT, "
                  "directories and inodes stay cached). " + evicted + " One core: "
                  "`taskset -c 0`. The commands of one cache state alternate in one loop, "
                  f"{results['reps']} repetitions after a warm-up round; every korvaten report "
                  "was checked against the manifest. `korvaten-hooks` is the test build with the "
                  "reader count forced (KORVATEN_READERS); it backs the choice of the default.",
                  "CPU s is the median of user plus system time: it shows what a run costs "
                  "when the wall time is mostly waiting for the cores (see the load average "
                  "above).",
                  "", "| run | command | warm median s | warm min / max | warm CPU s | "
                  "cold median s | cold min / max | cold CPU s | warm / before | cold / before |",
                  "|---|---|---:|---:|---:|---:|---:|---:|---:|---:|"]
        cell = {(r["name"], r["state"]): r for r in ahead["rows"]}
        names = list(dict.fromkeys(r["name"] for r in ahead["rows"]))
        for name in names:
            w, c = cell.get((name, "warm")), cell.get((name, "cold"))
            base = before + (", one core" if name.endswith("one core") else "")
            bw, bc = cell.get((base, "warm")), cell.get((base, "cold"))
            cmd = (w or c)["cmd"]
            lines.append(
                f"| {name} | `{cmd}` | " +
                (f"{w['median']:.3f} | {w['min']:.3f} / {w['max']:.3f} | {w['cpu']:.3f} | "
                 if w else " | | | ") +
                (f"{c['median']:.3f} | {c['min']:.3f} / {c['max']:.3f} | {c['cpu']:.3f} | "
                 if c else " | | | ") +
                (f"{w['median'] / bw['median']:.2f} | " if w and bw else " | ") +
                (f"{c['median'] / bc['median']:.2f} |" if c and bc else " |"))
        one, two = cell.get(("pure read, 1 thread", "warm")), cell.get(("pure read, 2 threads",
                                                                         "warm"))
        if one and two and two["median"] > 0.8 * one["median"]:
            lines += ["", f"In this run two threads that only read took {two['median']:.3f} s on "
                      f"the warm cache against {one['median']:.3f} s for one: the second core was "
                      "mostly busy with other work, so the warm comparisons here say little about "
                      "what two free cores give; rerun the script on a quiet machine."]
        hint = cell.get(("pure read, 1 thread + WILLNEED on the next 4", "cold"))
        eight = cell.get(("pure read, 8 threads", "cold"))
        if hint and eight:
            lines += ["", "More readers than cores, or read-ahead hints? On the cold cache one "
                      f"thread that hints the next 4 files (WILLNEED) took {hint['median']:.3f} s, "
                      f"eight threads {eight['median']:.3f} s: korvaten starts "
                      f"{results['readers']} readers on {results['cores']} cores, which also lets "
                      "every core checksum on a warm cache"
                      + (" (the hints were faster in this run)." if hint["median"] < eight["median"]
                         else ".")]
    share = results.get("share") or {}
    if share.get("rows"):
        lines += ["", f"A share: the first {share['files']} files of the corpus "
                  f"({share['bytes']:,} bytes) behind `bench/latencyfs` (a FUSE pass-through of "
                  "the project's own that waits the round trip before it answers each lookup, "
                  "getattr, open, opendir, readdir and read; the page cache off: direct_io, no "
                  "attribute or entry caching; up to 64 requests answered at once), mounted "
                  "once per round trip. The commands of one round trip alternate in one loop, "
                  f"{results['reps']} repetitions after a warm-up round; every korvaten report was "
                  "checked against the manifest.", "",
                  "| round trip | run | command | median s | min / max | CPU s | median / 16 "
                  "threads |", "|---|---|---|---:|---:|---:|---:|"]
        floor16 = {r["delay"]: r["median"] for r in share["rows"]
                   if r["name"] == "pure read, 16 threads"}
        for r in share["rows"]:
            f16 = floor16.get(r["delay"])
            lines.append(f"| {r['delay']} | {r['name']} | `{r['cmd']}` | {r['median']:.3f} | "
                         f"{r['min']:.3f} / {r['max']:.3f} | {r['cpu']:.3f} | "
                         + (f"{r['median'] / f16:.2f} |" if f16 else " |"))
    elif share.get("skipped"):
        lines += ["", f"No share runs: {share['skipped']}."]
    tiny = results.get("tiny") or {}
    if tiny.get("rows"):
        cores = results["cores"]
        tname = f"pure read, {cores} thread{'s' if cores > 1 else ''}"
        t2 = {r["name"]: r["median"] for r in tiny["rows"]}.get(tname)
        lines += ["", f"Tiny files: {tiny['files']:,} .nes files of {tiny['size']} bytes each, "
                  "warm cache, what a file costs apart from its bytes. Alternating in one loop, "
                  f"{results['reps']} repetitions after a warm-up round; reports checked. Against "
                  f"the same floor as the warm corpus, {cores} threads that only read. Here the "
                  "run's own thread sets the pace: it takes each file's result in turn, looks it "
                  "up and writes its report line to the console and the log, so the microseconds "
                  "a file of korvaten are that thread's serial cost, however many readers read.",
                  "", "| run | command | median s | min / max | CPU s | microseconds a file | "
                  f"median / {cores} threads |", "|---|---|---:|---:|---:|---:|---:|"]
        for r in tiny["rows"]:
            lines.append(f"| {r['name']} | `{r['cmd']}` | {r['median']:.3f} | {r['min']:.3f} / "
                         f"{r['max']:.3f} | {r['cpu']:.3f} | "
                         f"{r['median'] / tiny['files'] * 1e6:.1f} | "
                         + (f"{r['median'] / t2:.2f} |" if t2 else " |"))
    calls = results.get("syscalls")
    if calls:
        labels = list(calls)
        names = sorted({n for c in calls.values() for n in c["calls"]},
                       key=lambda n: -max(c["calls"].get(n, 0) / c["files"]
                                          for c in calls.values()))
        names = [n for n in names
                 if max(c["calls"].get(n, 0) / c["files"] for c in calls.values()) >= 0.01]
        lines += ["", "System calls a ROM file costs: `strace -c -f` over one run, warm cache, "
                  "every call of every thread divided by the number of files (calls below 0.01 "
                  "a file left out; the hash file's reads and the start-up are spread over the "
                  "files). Under strace every call takes long enough that korvaten's opens look "
                  "like a share's, so these runs start the share's 32 readers: the futex and "
                  "thread start-up counts are higher than without strace, the others the same.",
                  "",
                  "| system call | " + " | ".join(f"{l} ({calls[l]['files']:,} files)"
                                                  for l in labels) + " |",
                  "|---|" + "---:|" * len(labels)]
        for n in names:
            lines.append(f"| {n} | " + " | ".join(
                f"{calls[l]['calls'].get(n, 0) / calls[l]['files']:.2f}" for l in labels) + " |")
        lines.append("| all | " + " | ".join(
            f"{sum(calls[l]['calls'].values()) / calls[l]['files']:.2f}" for l in labels) + " |")
        kt, ft = calls.get("korvaten, tiny files"), calls.get("pure read, 2 threads, tiny files")
        if kt and ft:
            fileCalls = ("openat", "open", "newfstatat", "fstat", "statx", "read", "close",
                         "write")

            def per(c):
                return sum(c["calls"].get(n, 0) for n in fileCalls) / c["files"]
            lines += ["", f"A tiny file costs korvaten {per(kt):.2f} calls of open, fstat, read, "
                      f"close and write, where threads that only read make {per(ft):.2f} "
                      f"({per(kt) / per(ft):.2f}x as many). Each call costs microseconds here (a "
                      "virtual machine's system-call entry and exit are the largest cost in a "
                      "profile of the tiny-file run), so these counts, more than the work between "
                      "the calls, set how close the run comes to the threads that only read."]
    t = results["targets"]
    lines += ["", "Targets:", ""]
    for name, ok, detail in t:
        lines.append(f"- {'met' if ok else 'NOT met'}: {name} ({detail})")
    cat = tools.get("cat", {}).get("median")
    if cat:
        lines += ["", f"What bounds the run here: korvaten takes {k:.3f} s where `cat` alone, which "
                  f"only copies the same bytes out of the page cache on one core, takes "
                  f"{cat:.3f} s. The copy out of the page cache is most of the work (system "
                  "time); korvaten's readers share it and the CRC (tens of GB/s) between the "
                  "cores, while the main thread does the lookups and the checked writes "
                  "the report needs (see the system calls above). A warm run cannot go below what threads that only read take on "
                  "the same cores (the pure-read rows above)."]
    if with_plot:
        lines += ["", "![throughput](bench/throughput.png)"]
    if results.get("kernels"):
        lines += ["", "CRC-32 kernels (`build-bench/bench/crc_bench`), one buffer checksummed "
                  "over and over (cached in the CPU for the smaller sizes), GB/s by CPU time; "
                  "kernels this processor cannot run are left out.", "",
                  "| benchmark | CPU per buffer | GB/s |", "|---|---:|---:|"]
        for b in results["kernels"]:
            lines.append(f"| {b['name']} | {b['cpu']:.3g} {b['unit']} | {b['gbs']:.2f} |")
    if results.get("lookup"):
        lines += ["", "Hash list micro-benchmarks (`cmake -S . -B build-bench -G Ninja "
                  "-DKORVATEN_BENCH=ON && cmake --build build-bench && "
                  "build-bench/bench/lookup_bench`): scanning a generated DAT text for its "
                  "windows, in 1 MiB pieces; scanning and building the index; one lookup. "
                  "The argument is the text's size in bytes. GB/s by CPU time.", "",
                  "| benchmark | wall | CPU | GB/s |", "|---|---:|---:|---:|"]
        for b in results["lookup"]:
            lines.append(f"| {b['name']} | {b['real']:.3g} {b['unit']} | {b['cpu']:.3g} {b['unit']} "
                         f"| {b['gbs']:.2f} |" if b["gbs"] else
                         f"| {b['name']} | {b['real']:.3g} {b['unit']} | {b['cpu']:.3g} {b['unit']} | |")
        cpu = {b["name"]: b["cpu"] for b in results["lookup"]}
        small, large = cpu.get("BM_Lookup/1700000"), cpu.get("BM_Lookup/200000000")
        if small and large:
            ratio = large / small
            lines += ["", f"- {'met' if ratio <= 3 else 'NOT met'}: lookup at 200 MB within 3x "
                      f"of the one at 1.7 MB, by CPU time ({ratio:.2f}x)"]
    lines += ["", "Peers: `cat` reads every byte and computes nothing (the I/O floor); "
              "`rhash --crc32` and `cksfv` compute the CRC-32 of whole files and look nothing up; "
              "`bench/crc32zlib.py` is zlib.crc32 over one reused 1 MiB buffer; "
              "`bench/literal/` is the checker written the straightforward way (256-entry byte "
              "table, 8 KiB fread blocks, one strstr of the whole hash text per file), built "
              "with the same Release flags.", ""]
    path.write_text("\n".join(lines))


def micro(name: str):
    """Runs one Google Benchmark program of build-bench/bench, if built."""
    binary = ROOT / "build-bench" / "bench" / name
    if not binary.exists():
        return None
    log(f"micro-benchmarks (build-bench/bench/{name}) ...")
    res = subprocess.run([str(binary), "--benchmark_min_time=0.3", "--benchmark_format=json"],
                         capture_output=True, text=True)
    if res.returncode != 0:
        return None
    return [dict(name=b["name"], real=b["real_time"], cpu=b["cpu_time"], unit=b["time_unit"],
                 gbs=b.get("bytes_per_second", 0) / 1e9)
            for b in json.loads(res.stdout)["benchmarks"] if not b.get("error_occurred")]


# ------------------------------------------------------------ reading ahead

def build_baseline(rev: str, base: Path) -> tuple:
    """korvaten as of commit rev (git archive, Release, no tests), built once
    into base/baseline-<commit>. Returns (binary, short commit)."""
    short = subprocess.run(["git", "rev-parse", "--short", rev], cwd=ROOT, check=True,
                           capture_output=True, text=True).stdout.strip()
    out = base / f"baseline-{short}"
    binary = out / "build" / "korvaten"
    if binary.exists():
        return binary, short
    log(f"building the baseline korvaten at {short} into {out} ...")
    shutil.rmtree(out, ignore_errors=True)
    (out / "src").mkdir(parents=True)
    archive = subprocess.run(["git", "archive", short], cwd=ROOT, check=True,
                             capture_output=True).stdout
    subprocess.run(["tar", "-x", "-C", str(out / "src")], input=archive, check=True)
    subprocess.run(["cmake", "-S", str(out / "src"), "-B", str(out / "build"), "-G", "Ninja",
                    "-DCMAKE_BUILD_TYPE=Release", "-DKORVATEN_TESTS=OFF"], check=True,
                   stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", str(out / "build"), "--target", "korvaten"], check=True,
                   stdout=subprocess.DEVNULL)
    return binary, short


def build_floor(scratch: Path) -> Path:
    """bench/read_floor.cpp, the pure-read floor."""
    binary = scratch / "read_floor"
    cxx = os.environ.get("CXX", "c++")
    subprocess.run([cxx, "-O2", "-pthread", "-o", str(binary),
                    str(ROOT / "bench" / "read_floor.cpp")], check=True)
    return binary


def evict(paths: list) -> None:
    """Drops every file's pages from the page cache, file by file
    (posix_fadvise DONTNEED on the whole file); other caches stay."""
    for path in paths:
        fd = os.open(path, os.O_RDONLY)
        try:
            os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_DONTNEED)
        finally:
            os.close(fd)


def huge_pages() -> str:
    """The transparent huge page mode the kernel is set to (always, madvise or never)."""
    try:
        text = Path("/sys/kernel/mm/transparent_hugepage/enabled").read_text()
    except OSError:
        return "not offered"
    m = re.search(r"\[(\w+)\]", text)
    return f"{m.group(1)} mode" if m else "unknown"


def resident(paths: list) -> tuple:
    """(bytes resident in the page cache, bytes) over paths, by fincore
    (util-linux); None when fincore is missing."""
    if not shutil.which("fincore"):
        return None
    res = subprocess.run(["fincore", "--bytes", "--noheadings", "--raw", "--output", "RES,SIZE",
                          *paths], capture_output=True, text=True)
    if res.returncode != 0:
        return None
    total = [0, 0]
    for line in res.stdout.split("\n"):
        parts = line.split()
        if len(parts) == 2:
            total[0] += int(parts[0])
            total[1] += int(parts[1])
    return tuple(total)


def floor_threads(cores: int) -> list:
    """The pure-read floors' thread counts: 1, 2 and 8 as ever, one a core,
    and as many as the readers korvaten starts here."""
    return sorted({1, 2, 8, cores, readercount(cores)} - {0})


def probe_buffer(floor: Path, corpus: Path, threads: int, reps: int, scratch: Path,
                 failures: list) -> dict:
    """The read buffer with which threads threads that only read take the
    warm corpus fastest: every size of FLOOR_BUFFERS, alternating, reps
    repetitions after a warm-up round. Returns the sizes' medians and the
    fastest."""
    tools = [dict(name=str(b), argv=[str(floor), str(threads), str(corpus), "--buffer", str(b)])
             for b in FLOOR_BUFFERS]
    log(f"read buffers: {len(tools)} sizes on {threads} threads")
    times = alternate(tools, reps, checked_once(scratch, [], set(), failures))
    medians = {int(name): statistics.median(wall) for name, (wall, _) in times.items()}
    return dict(threads=threads, medians=medians, best=min(medians, key=medians.get))


def readahead_runs(p: dict, kbin: Path, hooks, bbin, brev: str, floor: Path, corpus: Path,
                   dat: Path, entries: list, listed: set, scratch: Path, failures: list,
                   buffer: int, cores: int) -> dict:
    """The reading-ahead comparison: warm, cold and one-core runs of korvaten,
    the baseline build and the pure-read floors (through buffer bytes),
    alternating in one loop per cache state. Returns the rows and the
    eviction check."""
    paths = [str(corpus / e["name"]) for e in entries]
    taskset = shutil.which("taskset")

    def kor(name, binary, env=None, pin=False):
        argv = [str(binary), f"-w{corpus}", f"-f{dat}"]
        cmd = f"{Path(binary).name} -w<corpus> -f<DAT> </dev/null"
        if env:
            cmd = " ".join(f"{k}={v}" for k, v in env.items()) + " " + cmd
        if pin:
            argv = [taskset, "-c", "0", *argv]
            cmd = "taskset -c 0 " + cmd
        return dict(name=name, argv=argv, cmd=cmd, env=env, log=True, check=True)

    def fl(threads, willneed=0):
        argv = [str(floor), str(threads), str(corpus), "--buffer", str(buffer)]
        name = f"pure read, {threads} thread{'s' if threads > 1 else ''}"
        if willneed:
            argv += ["--willneed", str(willneed)]
            name += f" + WILLNEED on the next {willneed}"
        return dict(name=name, argv=argv, cmd=f"read_floor {threads} <corpus> --buffer {buffer}"
                    + (f" --willneed {willneed}" if willneed else ""))

    common = [kor("korvaten", kbin)]
    if bbin:
        common.append(kor(f"build before ({brev})", bbin))
    common += [fl(n) for n in floor_threads(cores)]
    warm = list(common)
    cold = list(common) + [fl(1, 4)]
    if taskset:
        warm.append(kor("korvaten, one core", kbin, pin=True))
        cold.append(kor("korvaten, one core", kbin, pin=True))
        if bbin:
            warm.append(kor(f"build before ({brev}), one core", bbin, pin=True))
            cold.append(kor(f"build before ({brev}), one core", bbin, pin=True))
    else:
        log("taskset missing (util-linux): no one-core runs")
    if hooks:
        for n in p["readers"]:
            t = kor(f"korvaten-hooks, {n} readers", hooks, env={"KORVATEN_READERS": str(n)})
            warm.append(t)
            cold.append(t)

    once = checked_once(scratch, entries, listed, failures)

    def cold_once(t, cpu):
        # Timed runs start from an evicted corpus; the warm-up run does not.
        if cpu is not None:
            evict(paths)
        return once(t, cpu)

    os.sync()  # only clean pages can be evicted
    evict(paths)
    check_res = resident(paths)
    if check_res:
        log(f"after eviction: {check_res[0]:,} of {check_res[1]:,} corpus bytes still cached")
    result = dict(rows=[], resident=check_res)
    for state, tools in (("warm", warm), ("cold", cold)):
        log(f"reading ahead, {state} cache: {len(tools)} commands")
        times = alternate(tools, p["reps"], once if state == "warm" else cold_once)
        for t in tools:
            wall, cpu = times[t["name"]]
            result["rows"].append(dict(name=t["name"], cmd=t["cmd"], state=state,
                                       cpu=statistics.median(cpu), **summary(wall)))
    return result


# ------------------------------------------------------- shares, tiny files

def alternate(tools: list, reps: int, once) -> dict:
    """Runs every command once (warm-up, checks), then reps rounds in which
    the commands alternate, each round starting one command later. Returns
    name -> (wall times, CPU times)."""
    times = {t["name"]: ([], []) for t in tools}
    for t in tools:
        once(t, None)
    for rep in range(reps):
        order = tools[rep % len(tools):] + tools[:rep % len(tools)]
        for t in order:
            wall, cpu = times[t["name"]]
            wall.append(once(t, cpu))
        log(f"  repetition {rep + 1}/{reps} done")
    return times


def checked_once(scratch: Path, entries: list, listed: set, failures: list):
    """A runner for alternate(): stdin from /dev/null, output to a file, the
    log removed first; every korvaten report checked against the manifest."""
    def once(t, cpu):
        out = scratch / "alternate.out"
        (scratch / "KORVATEN.LOG").unlink(missing_ok=True)
        env = dict(os.environ, **t["env"]) if t.get("env") else None
        wall, _, rc = run(t["argv"], scratch, out, env, cpu)
        if rc != 0:
            failures.append(f"{t['name']}: exit status {rc}")
        elif t.get("check"):
            reason = check(dict(parse=parse_report, crc="crc"), out.read_text(errors="replace"),
                           entries, listed)
            if reason:
                failures.append(f"{t['name']}: {reason}")
        return wall
    return once


def find_latencyfs() -> Path:
    """bench/latencyfs.cpp as bench/CMakeLists.txt builds it (build-bench/,
    configured here when missing); None, with the reason logged, when
    libfuse3 or the micro-benchmarks' library is missing."""
    binary = ROOT / "build-bench" / "bench" / "latencyfs"
    if binary.exists():
        return binary
    log("building latencyfs (cmake -DKORVATEN_BENCH=ON into build-bench/) ...")
    ok = subprocess.run(["cmake", "-S", str(ROOT), "-B", str(ROOT / "build-bench"), "-G", "Ninja",
                         "-DCMAKE_BUILD_TYPE=Release", "-DKORVATEN_TESTS=OFF",
                         "-DKORVATEN_BENCH=ON"], stdout=subprocess.DEVNULL).returncode == 0
    ok = ok and subprocess.run(["cmake", "--build", str(ROOT / "build-bench"), "--target",
                                "latencyfs"], stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL).returncode == 0
    if not ok or not binary.exists():
        log("latencyfs could not be built (libfuse3-dev and libbenchmark-dev are needed): "
            "no share runs")
        return None
    return binary


def unmount(point: Path) -> None:
    for cmd in (["fusermount3", "-u", str(point)], ["umount", str(point)]):
        if shutil.which(cmd[0]) and subprocess.run(cmd, stderr=subprocess.DEVNULL).returncode == 0:
            return


def share_runs(p: dict, kbin: Path, bbin, brev: str, floor: Path, source: Path, dat: Path,
               entries: list, listed: set, scratch: Path, failures: list) -> dict:
    """The share: the files of source behind latencyfs with a round trip of
    1 and 2 ms on each request, the page cache off. korvaten, the build
    before and threads that only read, alternating. Rows, or the reason
    there are none."""
    if not os.path.exists("/dev/fuse"):
        log("no /dev/fuse: no share runs")
        return dict(rows=[], skipped="no /dev/fuse on this machine")
    fs = find_latencyfs()
    if fs is None:
        return dict(rows=[], skipped="latencyfs could not be built (libfuse3-dev)")
    rows = []
    for delay in p["share_delays"]:
        point = scratch / f"share-{delay}us"
        point.mkdir(exist_ok=True)
        unmount(point)
        res = subprocess.run([str(fs), str(delay), str(source), str(point)],
                             capture_output=True, text=True)
        if res.returncode != 0:
            reason = f"latencyfs did not mount: {res.stderr.strip()}"
            log(reason + ": no share runs")
            return dict(rows=rows, skipped=reason)
        try:
            label = f"{delay / 1000:g} ms"
            tools = [dict(name="korvaten", argv=[str(kbin), f"-w{point}", f"-f{dat}"],
                          cmd="korvaten -w<share> -f<DAT> </dev/null", check=True)]
            if bbin:
                tools.append(dict(name=f"build before ({brev})",
                                  argv=[str(bbin), f"-w{point}", f"-f{dat}"],
                                  cmd="korvaten -w<share> -f<DAT> </dev/null", check=True))
            for n in (8, 16):
                tools.append(dict(name=f"pure read, {n} threads",
                                  argv=[str(floor), str(n), str(point)],
                                  cmd=f"read_floor {n} <share>"))
            log(f"share, {label} round trip: {len(tools)} commands over {len(entries)} files")
            times = alternate(tools, p["reps"], checked_once(scratch, entries, listed, failures))
        finally:
            unmount(point)
        for t in tools:
            wall, cpu = times[t["name"]]
            rows.append(dict(name=t["name"], cmd=t["cmd"], delay=label,
                             cpu=statistics.median(cpu), **summary(wall)))
    return dict(rows=rows, files=len(entries), bytes=sum(e["size"] for e in entries))


def tiny_runs(p: dict, kbin: Path, hooks, bbin, brev: str, floor: Path, folder: Path, dat: Path,
              entries: list, scratch: Path, failures: list, buffer: int, cores: int) -> dict:
    """Many tiny files on a warm cache: what a file costs apart from its
    bytes. korvaten, the build before, threads that only read and the test
    build with each reader count, alternating."""
    listed = text_hits(dat.read_text(errors="replace"), entries)
    argv = [f"-w{folder}", f"-f{dat}"]
    tools = [dict(name="korvaten", argv=[str(kbin), *argv], cmd="korvaten -w<tiny> -f<DAT> "
                  "</dev/null", check=True)]
    if bbin:
        tools.append(dict(name=f"build before ({brev})", argv=[str(bbin), *argv],
                          cmd="korvaten -w<tiny> -f<DAT> </dev/null", check=True))
    for n in sorted({1, 2, cores, readercount(cores)} - {0}):
        tools.append(dict(name=f"pure read, {n} thread{'s' if n > 1 else ''}",
                          argv=[str(floor), str(n), str(folder), "--buffer", str(buffer)],
                          cmd=f"read_floor {n} <tiny> --buffer {buffer}"))
    if hooks:
        for n in p["readers"]:
            tools.append(dict(name=f"korvaten-hooks, {n} readers", argv=[str(hooks), *argv],
                              env={"KORVATEN_READERS": str(n)}, check=True,
                              cmd=f"KORVATEN_READERS={n} korvaten-hooks -w<tiny> -f<DAT> </dev/null"))
    log(f"tiny files: {len(tools)} commands over {len(entries)} files")
    times = alternate(tools, p["reps"], checked_once(scratch, entries, listed, failures))
    rows = []
    for t in tools:
        wall, cpu = times[t["name"]]
        rows.append(dict(name=t["name"], cmd=t["cmd"], cpu=statistics.median(cpu), **summary(wall)))
    return dict(rows=rows, files=len(entries), size=entries[0]["size"])


def syscall_counts(runs: list, scratch: Path) -> dict:
    """System calls a run makes per ROM file (strace -c -f), for each
    (label, argv, files) of runs; None without strace."""
    if not shutil.which("strace"):
        log("strace missing: no system-call counts")
        return None
    counts = {}
    for label, argv, files in runs:
        (scratch / "KORVATEN.LOG").unlink(missing_ok=True)
        table = scratch / "strace.txt"
        _, _, rc = run(["strace", "-c", "-f", "-o", str(table), *argv], scratch,
                       scratch / "strace.out")
        if rc != 0:
            log(f"strace run over {label} failed")
            continue
        calls = {}
        for line in table.read_text().splitlines():
            parts = line.split()
            if len(parts) >= 5 and parts[0][0].isdigit() and parts[-1] != "total":
                calls[parts[-1]] = int(parts[3])
        counts[label] = dict(files=files, calls=calls)
    return counts


# ---------------------------------------------------------------------- main

def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--dir", default=os.environ.get("KORVATEN_BENCH_DIR", "/tmp/korvaten-bench"),
                    help="where the corpus and hash files are cached")
    ap.add_argument("--korvaten", help="korvaten binary (default: build/korvaten)")
    ap.add_argument("--reps", type=int, help="timed repetitions")
    ap.add_argument("--seed", type=int, default=5)
    ap.add_argument("--smoke", action="store_true",
                    help="tiny corpus, one repetition, no plot, BENCHMARKS.md untouched")
    ap.add_argument("--no-big", action="store_true", help="skip the 200 MB hash file")
    ap.add_argument("--baseline", default=None,
                    help="commit whose build the reading-ahead runs compare with (default "
                    "5c21920, the build before reading ahead; none in a smoke run)")
    ap.add_argument("--shared", action="store_true",
                    help="say in BENCHMARKS.md that other work shared the machine during the run")
    ap.add_argument("--also", default=None,
                    help="an earlier commit whose build runs beside korvaten with every hash "
                    "file, in the same loop, and whose peak memory is measured too: what a "
                    "change did, in one run")
    ap.add_argument("--hooks", help="test build of korvaten for the reader-count runs "
                    "(default: build/tests/korvaten-hooks, when present)")
    args = ap.parse_args()
    p = dict(SMOKE if args.smoke else FULL)
    if args.reps:
        p["reps"] = args.reps
    if args.no_big:
        p["dats"] = {k: v for k, v in p["dats"].items() if v < 100_000_000}
    load = " / ".join(f"{x:.1f}" for x in os.getloadavg())
    base = Path(args.dir)
    tag = "smoke" if args.smoke else "full"
    data = base / f"{tag}-s{args.seed}"
    scratch = data / "scratch"
    scratch.mkdir(parents=True, exist_ok=True)
    kbin, lbin = need_build(args.korvaten, data)

    entries = gen_corpus(data / f"corpus-{p['files']}", p["files"], p["lo"], p["hi"], args.seed)
    corpus = data / f"corpus-{p['files']}"
    subset = max(1, p["files"] // 4)
    link_subset(data / f"corpus-{subset}", corpus, entries[:subset])
    small = gen_corpus(data / f"small-{p['small']}", p["small"], p["small_lo"], p["small_hi"],
                       args.seed + 1)
    dats, expect = {}, {}
    for label, size in p["dats"].items():
        path = data / f"hash-{label.replace(' ', '')}.xml"
        expect[label] = gen_dat(path, entries, size, p["found"], args.seed + 2)
        dats[label] = path
    first = next(iter(dats))
    hexdat = data / f"hex-{p['hex_label'].replace(' ', '')}.xml"
    gen_hexdat(hexdat, p["hex"], args.seed + 4)
    windows = {label: count_windows(path) for label, path in dats.items()}
    windows["hex"] = count_windows(hexdat)
    cores = usable_cores()
    also, also_rev = build_baseline(args.also, base) if args.also else (None, "")
    corpus_bytes = sum(e["size"] for e in entries)
    paths = [str(corpus / e["name"]) for e in entries]

    def kor(dat_label, group, name=None, binary=kbin):
        return dict(name=name or (f"korvaten ({dat_label} DAT)" if group == "hash sizes"
                                  else "korvaten"),
                    argv=[str(binary), f"-w{corpus}", f"-f{dats[dat_label]}"],
                    cmd=f"{Path(binary).name} -w<corpus> -f<{dat_label} DAT> </dev/null",
                    parse=parse_report, crc="crc", group=group, dat=dat_label, log=True)

    tools = [kor(first, "peers"),
             dict(kor(first, "peers", "literal build", lbin)),
             dict(name="cat", argv=["cat", *paths], cmd="cat <files> >/dev/null", parse=None,
                  group="peers", devnull=True),
             dict(name="rhash --crc32", argv=["rhash", "--crc32", *paths],
                  cmd="rhash --crc32 <files>", parse=parse_sfv, crc="whole", group="peers"),
             dict(name="cksfv", argv=["cksfv", *paths], cmd="cksfv <files>", parse=parse_sfv,
                  crc="whole", group="peers"),
             dict(name="python zlib.crc32", argv=["/usr/bin/python3",
                                                  str(ROOT / "bench" / "crc32zlib.py"), str(corpus)],
                  cmd="python3 bench/crc32zlib.py <dir>", parse=parse_py, crc="crc",
                  group="peers")]
    tools = [t for t in tools if shutil.which(t["argv"][0]) or Path(t["argv"][0]).exists()]
    for label in list(dats)[1:]:
        tools.append(kor(label, "hash sizes"))
    if also:
        for label in dats:
            tools.append(kor(label, "hash sizes", f"korvaten at {also_rev} ({label} DAT)", also))
    korvaten_first = kor(first, "hash sizes")
    korvaten_first["name"] = f"korvaten ({first} DAT)"

    failures = []
    times = {t["name"]: [] for t in tools}
    raw = []

    def once(t, rep):
        out = Path(os.devnull) if t.get("devnull") else scratch / (re.sub(r"\W+", "_", t["name"]) + ".out")
        if t.get("log"):
            (scratch / "KORVATEN.LOG").unlink(missing_ok=True)
        wall, rss, rc = run(t["argv"], scratch, out)
        if rc != 0:
            failures.append(f"{t['name']}: exit status {rc}")
        return wall, rss, out

    log(f"warm-up and checks: {len(tools)} commands over {len(entries)} files, "
        f"{corpus_bytes / 1e9:.2f} GB")
    for t in tools:
        wall, _, out = once(t, -1)
        if t.get("parse"):
            reason = check(t, out.read_text(errors="replace"), entries,
                           expect[t.get("dat") or first])
            if reason:
                failures.append(f"{t['name']}: {reason}")
        log(f"  {t['name']:<28} {wall:8.3f} s  {'checked' if t.get('parse') else ''}")
    for rep in range(p["reps"]):
        order = tools[rep % len(tools):] + tools[:rep % len(tools)]
        for t in order:
            wall, rss, _ = once(t, rep)
            times[t["name"]].append(wall)
            raw.append(dict(rep=rep, tool=t["name"], wall_s=wall, maxrss_kib=rss))
        log(f"  repetition {rep + 1}/{p['reps']} done")

    rows = []
    for t in tools:
        s = summary(times[t["name"]])
        rows.append(dict(name=t["name"], cmd=t["cmd"], group=t["group"], dat=t.get("dat", ""), **s))
    k_row = next(r for r in rows if r["name"] == "korvaten")
    # The 1.7 MB run also heads the hash-size group, from the same timings.
    rows.append(dict(k_row, name=korvaten_first["name"], group="hash sizes"))
    rows.sort(key=lambda r: (r["group"] != "peers", r["group"] == "hash sizes" and
                             list(dats).index(r["dat"]),
                             r["group"] == "hash sizes" and not r["name"].startswith("korvaten (")))

    # Peak memory against the number of files (and the hash file size).
    rss = []
    timebin = shutil.which("time") and Path("/usr/bin/time")
    corpora = [(data / f"corpus-{subset}", subset, sum(e["size"] for e in entries[:subset])),
               (corpus, len(entries), corpus_bytes),
               (data / f"small-{p['small']}", len(small), sum(e["size"] for e in small))]
    hashfiles = dict(dats, hex=hexdat)
    hex_name = f"{p['hex_label']} of hex digits alone"
    if timebin and timebin.exists():
        runs = [(c, n, b, first, kbin, "korvaten") for c, n, b in corpora]
        builds = [(kbin, "korvaten")] + ([(also, f"korvaten at {also_rev}")] if also else [])
        for binary, who in builds:
            for label in list(dats)[1:] + ["hex"]:
                runs.append((corpus, len(entries), corpus_bytes, label, binary, who))
            if binary != kbin:
                runs.insert(len(corpora), (corpus, len(entries), corpus_bytes, first, binary, who))
        for folder, n, nbytes, label, binary, who in runs:
            (scratch / "KORVATEN.LOG").unlink(missing_ok=True)
            res = scratch / "time.txt"
            _, _, rc = run([str(timebin), "-v", "-o", str(res), str(binary), f"-w{folder}",
                            f"-f{hashfiles[label]}"], scratch, scratch / "rss.out")
            m = re.search(r"Maximum resident set size \(kbytes\): (\d+)", res.read_text())
            if rc != 0 or not m:
                failures.append(f"peak memory run over {folder.name} failed")
                continue
            rss.append(dict(files=n, bytes=nbytes, dat=hex_name if label == "hex" else label,
                            key=label, who=who, rss_kib=int(m.group(1)), windows=windows[label]))
    else:
        log("/usr/bin/time missing (apt package time): no peak memory")

    # The hash file alone: korvaten over one ROM file (no reader runs beside
    # the index) with each hash file, and the hash file read through one
    # descriptor (cat), alternating.
    one_dir = data / "one-rom"
    link_subset(one_dir, corpus, entries[:1])
    alone_tools = []
    for label, path in dats.items():
        alone_tools.append(dict(name=f"korvaten, one ROM file, {label} DAT",
                                argv=[str(kbin), f"-w{one_dir}", f"-f{path}"], dat=label,
                                cmd=f"korvaten -w<one ROM file> -f<{label} DAT> </dev/null"))
        alone_tools.append(dict(name=f"cat, {label} DAT", argv=["cat", str(path)], dat=label,
                                cmd=f"cat <{label} DAT> >/dev/null"))

    def alone_once(t, cpu):
        (scratch / "KORVATEN.LOG").unlink(missing_ok=True)
        wall, _, rc = run(t["argv"], scratch, os.devnull, None, cpu)
        if rc != 0:
            failures.append(f"{t['name']}: exit status {rc}")
        return wall
    log(f"the hash file alone: {len(alone_tools)} commands")
    times_alone = alternate(alone_tools, p["reps"], alone_once)
    alone = [dict(name=t["name"], cmd=t["cmd"], dat=t["dat"], cpu=statistics.median(times_alone[
        t["name"]][1]), **summary(times_alone[t["name"]][0])) for t in alone_tools]

    # Reading ahead: warm, cold and one core, against the build before it.
    rev = args.baseline or (None if args.smoke else "5c21920")
    bbin, brev = build_baseline(rev, base) if rev else (None, "")
    hooks = Path(args.hooks) if args.hooks else ROOT / "build" / "tests" / "korvaten-hooks"
    if not hooks.exists():
        log(f"{hooks} missing (a build with the tests makes it): no reader-count runs")
        hooks = None
    floor = build_floor(scratch)
    buffers = probe_buffer(floor, corpus, cores, p["reps"], scratch, failures)
    buffer = buffers["best"]
    ahead = readahead_runs(p, kbin, hooks, bbin, brev, floor, corpus, dats[first],
                           entries, expect[first], scratch, failures, buffer, cores)

    # A share: the first files of the corpus behind a round trip per request.
    share_entries = entries[:p["share_files"]]
    share_src = data / f"share-{p['share_files']}"
    link_subset(share_src, corpus, share_entries)
    share = share_runs(p, kbin, bbin, brev, floor, share_src, dats[first], share_entries,
                       expect[first] & {e["name"] for e in share_entries}, scratch, failures)

    # Tiny files, and the system calls a file costs.
    tiny_dir = data / f"tiny-{p['tiny']}"
    tiny_entries = gen_tiny(tiny_dir, p["tiny"], p["tiny_size"], args.seed + 3)
    tiny = tiny_runs(p, kbin, hooks, bbin, brev, floor, tiny_dir, dats[first], tiny_entries,
                     scratch, failures, buffer, cores)
    calls = syscall_counts([
        ("korvaten, tiny files", [str(kbin), f"-w{tiny_dir}", f"-f{dats[first]}"],
         len(tiny_entries)),
        ("korvaten, corpus", [str(kbin), f"-w{corpus}", f"-f{dats[first]}"], len(entries)),
        ("pure read, 2 threads, tiny files", [str(floor), "2", str(tiny_dir), "--buffer",
                                              str(buffer)], len(tiny_entries))],
        scratch)

    by = {r["name"]: r for r in rows}
    targets = []
    if "literal build" in by:
        ratio = by["literal build"]["median"] / k_row["median"]
        targets.append(("korvaten median at most 1/15 of the literal build's", ratio >= 15,
                        f"{ratio:.1f}x faster"))
    if "rhash --crc32" in by:
        ratio = by["rhash --crc32"]["median"] / k_row["median"]
        targets.append(("korvaten median at most 1/5 of rhash's", ratio >= 5,
                        f"{ratio:.1f}x faster"))
    # A large hash file is indexed on every core while the readers read: on
    # eight cores or more it costs little more than a small one.
    limits = [1.5, 4] if cores >= 8 else [1.5, 8]
    for label, limit in zip(list(dats)[1:], limits):
        ratio = by[f"korvaten ({label} DAT)"]["median"] / k_row["median"]
        targets.append((f"{label} hash file within {limit:g}x of the {first} one, warm, on "
                        f"{cores} cores", ratio <= limit,
                        f"{by[f'korvaten ({label} DAT)']['median']:.3f} s against "
                        f"{k_row['median']:.3f} s: {ratio:.2f}x"))
    same_dat = [m for m in rss if m["dat"] == first and m["who"] == "korvaten"]
    if len(same_dat) >= 2:
        spread = max(m["rss_kib"] for m in same_dat) / same_dat[0]["rss_kib"]
        targets.append(("peak memory flat in the number of files (at most 10% above the "
                        "smallest corpus)", spread <= 1.1,
                        f"{min(m['rss_kib'] for m in same_dat):,} to "
                        f"{max(m['rss_kib'] for m in same_dat):,} KiB over "
                        + ", ".join(f"{m['files']:,}" for m in same_dat) + " files"))

    med = {(r["name"], r["state"]): r["median"] for r in ahead["rows"]}

    def aim(what, num, den, limit):
        if num in med and den in med:
            ratio = med[num] / med[den]
            targets.append((f"{what} at most {limit}x of {den[0]}, {den[1]} cache", ratio <= limit,
                            f"{med[num]:.3f} s against {med[den]:.3f} s: {ratio:.2f}x"))

    before = f"build before ({brev})"
    aim("korvaten warm median", ("korvaten", "warm"), (before, "warm"), 0.6)
    # The warm floor: a thread that only reads for each core, and as many as
    # korvaten starts readers.
    for n in sorted({cores, readercount(cores)} - {0}):
        aim("korvaten warm median", ("korvaten", "warm"),
            (f"pure read, {n} thread{'s' if n > 1 else ''}", "warm"), 1.5)
    aim("korvaten cold median", ("korvaten", "cold"), (before, "cold"), 0.65)
    aim("korvaten cold median", ("korvaten", "cold"), ("pure read, 8 threads", "cold"), 1.2)
    aim("korvaten on one core (taskset -c 0), warm median", ("korvaten, one core", "warm"),
        (before + ", one core", "warm"), 1.05)
    for (num, den, limit, what) in (
            (("korvaten", "2 ms"), ("pure read, 16 threads", "2 ms"), 1.2,
             "korvaten on the 2 ms share"),):
        got = {(r["name"], r["delay"]): r["median"] for r in share["rows"]}
        if num in got and den in got:
            ratio = got[num] / got[den]
            targets.append((f"{what} at most {limit}x of {den[0]} there", ratio <= limit,
                            f"{got[num]:.3f} s against {got[den]:.3f} s: {ratio:.2f}x"))
    tmed = {r["name"]: r["median"] for r in tiny["rows"]}
    tfloor = f"pure read, {cores} thread{'s' if cores > 1 else ''}"
    if "korvaten" in tmed and tfloor in tmed:
        ratio = tmed["korvaten"] / tmed[tfloor]
        targets.append((f"korvaten over {tiny['files']:,} files of {tiny['size']} bytes at most "
                        f"1.5x of {tfloor}", ratio <= 1.5,
                        f"{tmed['korvaten']:.3f} s against {tmed[tfloor]:.3f} s: {ratio:.2f}x"))

    results = dict(date=datetime.datetime.now().strftime("%Y-%m-%d %H:%M"), commit=git_describe(),
                   cpu=cpu_model(), cores=cores, readers=readercount(cores), buffers=buffers,
                   windows=windows, also=also_rev, load=load, kernel=platform.release(),
                   huge_pages=huge_pages(),
                   load_end=" / ".join(f"{x:.1f}" for x in os.getloadavg()),
                   files=len(entries), lo=p["lo"], hi=p["hi"], seed=args.seed,
                   corpus_bytes=corpus_bytes, reps=p["reps"], found=p["found"],
                   dat_bytes={k2: v.stat().st_size for k2, v in dats.items()},
                   tools=rows, rss=rss, targets=targets, failures=failures, smoke=args.smoke,
                   readahead=ahead, baseline=brev, share=share, tiny=tiny, syscalls=calls,
                   alone=alone,
                   shared=args.shared)

    outdir = ROOT / "bench" / "results" if not args.smoke else data / "results"
    outdir.mkdir(parents=True, exist_ok=True)
    (outdir / "results.json").write_text(json.dumps(results, indent=1))
    with open(outdir / "timings.csv", "w", newline="") as f:
        w = csv.DictWriter(f, fieldnames=["rep", "tool", "wall_s", "maxrss_kib"])
        w.writeheader()
        w.writerows(raw)

    log("")
    log(f"{'tool':<28} {'median s':>9} {'min s':>8} {'max s':>8} {'GB/s':>7}")
    for r in rows:
        log(f"{r['name']:<28} {r['median']:9.3f} {r['min']:8.3f} {r['max']:8.3f} "
            f"{corpus_bytes / 1e9 / r['median']:7.2f}")
    for m in rss:
        log(f"peak RSS {m['files']:>6} files, {m['dat']:>7} DAT: {m['rss_kib']:>8} KiB")
    log("")
    log(f"{'reading ahead':<48} {'cache':<5} {'median s':>9} {'min s':>8} {'max s':>8} "
        f"{'CPU s':>7}")
    for r in ahead["rows"]:
        log(f"{r['name']:<48} {r['state']:<5} {r['median']:9.3f} {r['min']:8.3f} {r['max']:8.3f} "
            f"{r['cpu']:7.3f}")
    for r in share["rows"]:
        log(f"share {r['delay']:<5} {r['name']:<42} {r['median']:9.3f} {r['min']:8.3f} "
            f"{r['max']:8.3f} {r['cpu']:7.3f}")
    for r in tiny["rows"]:
        log(f"tiny  {r['name']:<48} {r['median']:9.3f} {r['min']:8.3f} {r['max']:8.3f} "
            f"{r['cpu']:7.3f}")
    for label, c in (calls or {}).items():
        top = sorted(c["calls"].items(), key=lambda kv: -kv[1])[:8]
        log(f"system calls per file, {label}: " +
            ", ".join(f"{k} {v / c['files']:.2f}" for k, v in top))
    if args.smoke:
        log("smoke run: the figures above prove the script, they judge nothing")
    else:
        for name, ok, detail in targets:
            log(f"{'met' if ok else 'NOT met'}: {name} ({detail})")
    if not args.smoke:
        for key, name in (("kernels", "crc_bench"), ("lookup", "lookup_bench")):
            found = micro(name)
            if found is not None:
                results[key] = found
                (outdir / "results.json").write_text(json.dumps(results, indent=1))
    if not args.smoke:
        with_plot = plot(results, ROOT / "bench" / "throughput.png")
        write_markdown(results, ROOT / "BENCHMARKS.md", with_plot)
        append_renames(ROOT / "BENCHMARKS.md", Path(args.korvaten) if args.korvaten
                       else ROOT / "build" / "korvaten")
        log(f"wrote {outdir}/, BENCHMARKS.md" + (", bench/throughput.png" if with_plot else ""))
    for f in failures:
        log(f"FAILED: {f}")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/env python3
"""Packing and unpacking throughput of encrypted backup archives against peer tools.

Makes (once, cached) a synthetic mongodump-style dump with bench/make_dump.py,
then in one run, interleaving the tools round by round:

  pack     kestrune-archive pack-keep   vs  zip -q -r -5   and  tar | pigz -5
  unpack   kestrune-archive unpack      vs  unzip -q (of zip's archive)

Each command runs under /usr/bin/time -v. The tables give the best and the
median wall time over the rounds, the CPU time (user + system), the
throughput (dump bytes per second of the best run), the ratio to the baseline
tool, the largest peak resident set size seen, and for packing the output
size against zip's. On a machine shared with other work, interference only
ever adds time, so the best run is the measure of the tool; the median shows
how noisy the run was.

Usage: archive_bench.py [--rounds 3] [--big-mib 1100] [--work DIR] [--build DIR]
"""
import argparse
import os
import pathlib
import shutil
import statistics
import subprocess
import sys

REPO = pathlib.Path(__file__).resolve().parents[1]
KEY = "bench-key"


def timed(cmd, log, cwd=None):
    """Runs cmd under /usr/bin/time -v; returns (wall seconds, peak RSS in KiB, CPU seconds)."""
    r = subprocess.run(["/usr/bin/time", "-v", "-o", str(log), *cmd], cwd=cwd,
                       stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    if r.returncode != 0:
        sys.exit(f"failed: {' '.join(cmd)}\n{r.stderr}")
    secs = rss = None
    cpu = 0.0
    for line in log.read_text().splitlines():
        line = line.strip()
        if line.startswith(("User time", "System time")):
            cpu += float(line.rsplit(" ", 1)[1])
        elif line.startswith("Elapsed (wall clock) time"):
            parts = line.rsplit(" ", 1)[1].split(":")
            secs = sum(float(p) * 60 ** i for i, p in enumerate(reversed(parts)))
        elif line.startswith("Maximum resident set size"):
            rss = int(line.rsplit(" ", 1)[1])
    return secs, rss, cpu


def dump_bytes(root):
    return sum(p.stat().st_size for p in root.rglob("*") if p.is_file())


def warm(root):
    for p in root.rglob("*"):
        if p.is_file():
            with open(p, "rb") as f:
                while f.read(1 << 22):
                    pass


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--big-mib", type=int, default=1100)
    ap.add_argument("--work", default=os.environ.get("KESTRUNE_BENCH_DIR") or "/tmp/kestrune-archive-bench")
    ap.add_argument("--build", default=os.environ.get("KESTRUNE_BUILD_DIR") or str(REPO / "build"))
    a = ap.parse_args()
    if a.rounds < 1:
        sys.exit("--rounds must be at least 1")

    cli = pathlib.Path(a.build) / "bench" / "kestrune-archive"
    if not cli.exists():
        sys.exit(f"{cli} is missing: cmake --build {a.build} --target kestrune-archive")
    for tool in ("zip", "unzip", "pigz", "tar"):
        if not shutil.which(tool):
            sys.exit(f"{tool} is missing (scripts/setup.sh installs it)")

    work = pathlib.Path(a.work)
    dump = work / f"dump-{a.big_mib}"
    if not (dump / ".complete").exists():
        shutil.rmtree(dump, ignore_errors=True)
        print(f"making the dump in {dump} (once) ...", flush=True)
        subprocess.run([sys.executable, str(REPO / "bench" / "make_dump.py"), str(dump), "--big-mib", str(a.big_mib)],
                       check=True)
        (dump / ".complete").touch()
    (dump / ".complete").unlink()  # not part of the dump while measuring
    try:
        run(a, cli, work, dump)
    finally:
        (dump / ".complete").touch()


def run(a, cli, work, dump):
    out = work / "out"
    shutil.rmtree(out, ignore_errors=True)
    out.mkdir(parents=True)
    total = dump_bytes(dump)
    files = sum(1 for p in dump.rglob("*") if p.is_file())
    big = max(p.stat().st_size for p in dump.rglob("*") if p.is_file())
    print(f"dump: {total / 2**20:.0f} MiB in {files} files, largest {big / 2**20:.0f} MiB; "
          f"{os.cpu_count()} cores; load average {os.getloadavg()[0]:.2f}", flush=True)
    warm(dump)

    enc, zipf, tgz = out / "dump.zip.enc", out / "dump.zip", out / "dump.tar.gz"
    outputs = {"kestrune pack": enc, "zip -r -5": zipf, "tar | pigz -5": tgz}
    pack = {
        "kestrune pack": lambda: [str(cli), "pack-keep", KEY, str(dump), str(enc)],
        "zip -r -5": lambda: ["zip", "-q", "-r", "-5", str(zipf), "."],
        "tar | pigz -5": lambda: ["sh", "-c", f"tar -cf - -C '{dump}' . | pigz -5 > '{tgz}'"],
    }
    unpack = {
        "kestrune unpack": lambda: [str(cli), "unpack", KEY, str(enc)],
        "unzip": lambda: ["unzip", "-q", "-o", str(zipf), "-d", str(out / "unzipped")],
    }
    results = {name: [] for name in [*pack, *unpack]}
    log = out / "time.log"
    for rnd in range(a.rounds):
        for name, cmd in pack.items():
            outputs[name].unlink(missing_ok=True)
            results[name].append(timed(cmd(), log, cwd=dump if name.startswith("zip") else None))
        for name, cmd in unpack.items():
            shutil.rmtree(out / "dump_temp", ignore_errors=True)
            shutil.rmtree(out / "unzipped", ignore_errors=True)
            subprocess.run(["sync"])
            results[name].append(timed(cmd(), log))
        print(f"round {rnd + 1}/{a.rounds}: " + ", ".join(f"{n} {r[-1][0]:.2f}s" for n, r in results.items()),
              flush=True)
    for f in (enc, zipf, tgz):
        assert f.exists(), f
    sizes = {n: f.stat().st_size for n, f in outputs.items()}

    def table(title, names, base):
        print(f"\n{title}: best and median wall time of {a.rounds} rounds; throughput and ratios from the best")
        print(f"{'tool':<17}{'best s':>8}{'median s':>9}{'CPU s':>7}{'MB/s':>8}{'vs ' + base:>14}"
              f"{'peak RSS':>11}{'output':>12}{'vs zip':>8}")
        base_t = min(r[0] for r in results[base])
        for n in names:
            best = min(r[0] for r in results[n])
            med = statistics.median(r[0] for r in results[n])
            cpu = statistics.median(r[2] for r in results[n])
            rss = max(r[1] for r in results[n])
            size = f"{sizes[n] / 2**20:,.1f} MiB" if n in sizes else ""
            rel = f"{sizes[n] / sizes['zip -r -5']:.4f}" if n in sizes else ""
            print(f"{n:<17}{best:>8.2f}{med:>9.2f}{cpu:>7.1f}{total / best / 1e6:>8.1f}{base_t / best:>13.2f}x"
                  f"{rss / 1024:>7.1f} MiB{size:>12}{rel:>8}")

    table("packing", list(pack), "zip -r -5")
    table("unpacking", list(unpack), "unzip")
    print(f"\nload average at the end {os.getloadavg()[0]:.2f}")
    shutil.rmtree(out, ignore_errors=True)


if __name__ == "__main__":
    main()

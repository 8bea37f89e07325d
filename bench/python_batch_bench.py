#!/usr/bin/python3
"""The Python module's batch against `zqhost batch`: the same short-note
jobs (random draws of the oscillator, one seed) on the same threads, in
jobs per second, best of a few rounds each. The module renders into
arrays; zqhost batch into float WAV files in a temporary folder, in its
worker processes as it does by default. The module should be within 5 %
of zqhost (or faster).

    /usr/bin/python3 bench/python_batch_bench.py build/linux-release [--jobs N] [--threads T]
"""
import argparse
import os
import subprocess
import sys
import tempfile
import time


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build", help="the build folder (its python/ and bin/)")
    ap.add_argument("--jobs", type=int, default=2000)
    ap.add_argument("--threads", type=int, default=4)
    ap.add_argument("--seconds", type=float, default=0.1)
    ap.add_argument("--rounds", type=int, default=3)
    a = ap.parse_args()
    sys.path.insert(0, os.path.join(a.build, "python"))
    import torvu_voices as tv

    lib = os.path.join(a.build, "bin", "torvu_osc_voice_1b.so")
    zqhost = os.path.join(a.build, "bin", "zqhost")
    sweep = dict(random=a.jobs, seed=11, seconds=a.seconds, tail=0.05)
    options = ["--random", str(a.jobs), "--seed", "11", "--seconds", str(a.seconds), "--tail", "0.05"]
    osc = tv.Plugin(lib)

    def module_round():
        start = time.monotonic()
        n = sum(1 for _ in tv.batch(osc, threads=a.threads, **sweep))
        assert n == a.jobs
        return a.jobs / (time.monotonic() - start)

    def zqhost_round(*extra):
        with tempfile.TemporaryDirectory() as out:
            start = time.monotonic()
            subprocess.run([zqhost, "batch", lib, *options, "--jobs", str(a.threads), "-q", "-o", out, *extra],
                           check=True, stdout=subprocess.DEVNULL)
            return a.jobs / (time.monotonic() - start)

    def module_files_round():
        with tempfile.TemporaryDirectory() as out:
            start = time.monotonic()
            n = sum(1 for _ in tv.batch(osc, threads=a.threads, out_dir=out, **sweep))
            assert n == a.jobs
            return a.jobs / (time.monotonic() - start)

    module_round()  # warm
    mod = zq = mod_files = zq_in = 0.0
    for _ in range(a.rounds):  # interleaved, so that a change of load falls on all
        mod = max(mod, module_round())
        zq = max(zq, zqhost_round())
        mod_files = max(mod_files, module_files_round())
        zq_in = max(zq_in, zqhost_round("--in-process"))
    load = os.getloadavg()
    ratio = mod / zq
    verdict = "ok" if ratio >= 0.95 else "SLOWER than 5 %"
    print(f"batch of {a.jobs} notes of {a.seconds} s on {a.threads} threads ({os.cpu_count()} cores, "
          f"load {load[0]:.1f}): torvu_voices.batch {mod:.0f} jobs/s, zqhost batch {zq:.0f} jobs/s, "
          f"module / zqhost = {ratio:.2f} ({verdict})")
    print(f"  into files as well: torvu_voices.batch(out_dir=...) {mod_files:.0f} jobs/s, "
          f"zqhost batch --in-process {zq_in:.0f} jobs/s, module / zqhost = {mod_files / zq_in:.2f}")


if __name__ == "__main__":
    main()

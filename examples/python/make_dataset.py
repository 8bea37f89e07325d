#!/usr/bin/python3
"""A data set of oscillator notes: random settings of torvu_osc_voice_1b
rendered into one .npy array of shape (jobs, frames, 2), float32, with a
.jsonl beside it that holds each job's settings (a line per job, in order).

    PYTHONPATH=build/linux-release/python /usr/bin/python3 examples/python/make_dataset.py \\
        --jobs 1000 --seconds 0.5 --seed 7 -o osc_set

writes osc_set.npy and osc_set.jsonl. Every job is the same length (a
fixed tail after the note), so the sounds stack into one array; the array
is written as the jobs finish (a memory-mapped .npy), so the set may be
larger than memory.
"""
import argparse
import json
import os
import sys
import time

import numpy as np

import torvu_voices as tv


def default_plugin():
    # Beside the package in a build tree (<build>/bin) or an install (<prefix>/lib/zq-plugin).
    here = os.path.dirname(tv.__file__)
    for candidate in (os.path.join(here, "..", "..", "bin", "torvu_osc_voice_1b.so"),
                      os.path.join(here, "..", "..", "..", "zq-plugin", "torvu_osc_voice_1b.so")):
        if os.path.exists(candidate):
            return os.path.normpath(candidate)
    return "torvu_osc_voice_1b.so"


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--plugin", default=default_plugin(), help="the oscillator's library")
    ap.add_argument("--jobs", type=int, default=200, help="how many sounds")
    ap.add_argument("--seconds", type=float, default=0.5, help="how long each note is held")
    ap.add_argument("--tail", type=float, default=0.1, help="seconds after each note (the same for all)")
    ap.add_argument("--notes", default="36:84", help="the notes drawn from, as zqhost batch --notes")
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--rate", type=int, default=48000)
    ap.add_argument("--threads", type=int, default=None, help="default: one per core")
    ap.add_argument("-o", "--output", default="dataset", help="the .npy and .jsonl names, without extension")
    a = ap.parse_args()

    osc = tv.Plugin(a.plugin)
    jobs = tv.batch(osc, random=a.jobs, seed=a.seed, notes=a.notes, seconds=a.seconds, tail=a.tail,
                    rate=a.rate, threads=a.threads, release=20.0)
    settings = [None] * a.jobs
    sounds = None
    start = time.monotonic()
    shown = 0.0
    for done, (index, job, sound) in enumerate(jobs, 1):
        if sounds is None:
            sounds = np.lib.format.open_memmap(a.output + ".npy", mode="w+", dtype=np.float32,
                                               shape=(a.jobs, sound.shape[0], 2))
        if sound.shape != sounds.shape[1:]:
            sys.exit(f"job {index} is {sound.shape[0]} frames long, the others {sounds.shape[1]}")
        sounds[index] = sound
        settings[index] = job
        now = time.monotonic()
        if now - shown >= 0.2 or done == a.jobs:
            shown = now
            rate = done / max(now - start, 1e-9)
            print(f"\rrendered {done}/{a.jobs} jobs ({rate:.0f} jobs/s)", end="", file=sys.stderr, flush=True)
    print(file=sys.stderr)
    sounds.flush()
    with open(a.output + ".jsonl", "w") as f:
        for job in settings:
            f.write(json.dumps(job) + "\n")
    print(f"{a.output}.npy: {sounds.shape[0]} x {sounds.shape[1]} frames x 2, float32; "
          f"{a.output}.jsonl: the settings")


if __name__ == "__main__":
    main()

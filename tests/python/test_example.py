"""examples/python/make_dataset.py: the .npy holds the batch's sounds in
job order, the .jsonl their settings."""
import json
import os
import subprocess
import sys

import numpy as np

import torvu_voices as tv
from conftest import EXAMPLES, OSC, same_bits


def test_make_dataset(tmp_path, osc):
    script = os.path.join(EXAMPLES, "python", "make_dataset.py")
    r = subprocess.run([sys.executable, script, "--plugin", OSC, "--jobs", "9", "--seconds", "0.1", "--seed", "4",
                        "--threads", "3", "-o", str(tmp_path / "set")], capture_output=True, text=True)
    assert r.returncode == 0, r.stderr
    assert "rendered 9/9 jobs" in r.stderr
    sounds = np.load(tmp_path / "set.npy")
    lines = [json.loads(line) for line in (tmp_path / "set.jsonl").read_text().splitlines()]
    want = tv.batch(osc, random=9, seed=4, notes="36:84", seconds=0.1, tail=0.1, release=20.0, ordered=True)
    assert sounds.shape == (9, want[0][2].shape[0], 2) and sounds.dtype == np.float32
    for (index, job, array), line in zip(want, lines):
        assert same_bits(sounds[index], array)
        assert line == job

"""What the module's tests share: the plugins and zqhost built beside it
(paths from ctest's environment), zqhost runs, and a reader of the float
WAV files zqhost writes that leans on nothing of the module."""
import json
import os
import struct
import subprocess

import numpy as np
import pytest

import torvu_voices as tv

ZQHOST = os.environ["TORVU_ZQHOST"]
OSC = os.environ["TORVU_OSC"]
TEMPLATE = os.environ["TORVU_TEMPLATE"]
CRASH_NOTE_ON = os.environ["TORVU_CRASH_NOTE_ON"]
CRASH_PROCESS_REPLACE = os.environ["TORVU_CRASH_PROCESS_REPLACE"]
EXAMPLES = os.environ["TORVU_EXAMPLES"]


def read_wav(path, channels=2):
    """The samples of a WAV as float32 (frames, channels): float data as
    it is, 16-bit PCM scaled by 1/32768."""
    with open(path, "rb") as f:
        data = f.read()
    assert data[:4] == b"RIFF" and data[8:12] == b"WAVE", path
    at, fmt, samples = 12, None, None
    while at + 8 <= len(data):
        tag, size = data[at:at + 4], struct.unpack("<I", data[at + 4:at + 8])[0]
        body = data[at + 8:at + 8 + size]
        if tag == b"fmt ":
            tag_code, chans, _, _, _, bits = struct.unpack("<HHIIHH", body[:16])
            if tag_code == 0xFFFE:
                tag_code = struct.unpack("<H", body[24:26])[0]
            fmt = (tag_code, chans, bits)
        elif tag == b"data":
            samples = body
        at += 8 + size + (size & 1)
    code, chans, bits = fmt
    assert chans == channels, (path, chans)
    if code == 3 and bits == 32:
        return np.frombuffer(samples, dtype="<f4").reshape(-1, chans).astype(np.float32)
    if code == 1 and bits == 16:
        return (np.frombuffer(samples, dtype="<i2").astype(np.float32) * np.float32(1 / 32768)).reshape(-1, chans)
    raise AssertionError(f"{path}: format {fmt} not read here")


def zqhost(*args, check=True):
    """Runs zqhost; returns the finished process."""
    r = subprocess.run([ZQHOST, *map(str, args)], capture_output=True, text=True)
    if check and r.returncode != 0:
        raise AssertionError(f"zqhost {' '.join(map(str, args))}: exit {r.returncode}\n{r.stderr}")
    return r


def zqhost_render(tmp_path, lib, *args):
    """The float samples `zqhost render` writes for these arguments."""
    out = tmp_path / "zqhost_render.wav"
    zqhost("render", lib, "-o", out, "--format", "f32", *args)
    return read_wav(out)


def manifest(path):
    with open(path) as f:
        return [json.loads(line) for line in f]


def same_bits(a, b):
    """Equal shapes and equal bits, NaN included."""
    return a.shape == b.shape and a.dtype == b.dtype and np.array_equal(a.view(np.uint32), b.view(np.uint32))


@pytest.fixture(scope="session")
def osc():
    return tv.Plugin(OSC)


@pytest.fixture(scope="session")
def template():
    return tv.Plugin(TEMPLATE)

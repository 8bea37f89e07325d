"""render() gives the bits `zqhost render` writes to a float WAV, for
both plugins and the settings that reach the engine by different roads."""
import os
import wave

import numpy as np
import pytest

import torvu_voices as tv
from conftest import EXAMPLES, OSC, TEMPLATE, read_wav, same_bits, zqhost_render

PHRASE = os.path.join(EXAMPLES, "phrase.mid")
PULSE = os.path.join(EXAMPLES, "pulse.wav")

# (plugin, render() keyword arguments, the same as zqhost render options)
CASES = [
    ("osc", dict(note=45, seconds=0.3), ["--note", 45, "--seconds", 0.3]),
    ("osc", dict(note=72, velocity=30, seconds=0.2, rate=44100, block=37, release=20.0),
     ["--note", 72, "--velocity", 30, "--seconds", 0.2, "--rate", 44100, "--block", 37, "--release", 20]),
    ("osc", dict(note=50, seconds=0.25, params={"fm": 0.3, "cutoff": 0.4}, mods={"detune": 0.1},
                 note_start="ramp", tail=0.1),
     ["--note", 50, "--seconds", 0.25, "--param", "fm=0.3", "--param", "cutoff=0.4", "--mod", "detune=0.1",
      "--note-start", "ramp", "--tail", 0.1]),
    ("osc", dict(note=40, seconds=0.3, automate={"cutoff": [(0, 0.2), (0.3, 0.9)]}, gain=-6.5),
     ["--note", 40, "--seconds", 0.3, "--automate", "cutoff=0:0.2,0.3:0.9", "--gain", -6.5]),
    ("osc", dict(note=60, seconds=0.2, normalize=-1.0), ["--note", 60, "--seconds", 0.2, "--normalize", -1]),
    ("osc", dict(midi=PHRASE, cc={74: ("res", 0.2, 0.9)}, bend_range=12, threads=3, voices=4, tail=0.2),
     ["--midi", PHRASE, "--cc", "74=res:0.2:0.9", "--bend-range", 12, "--threads", 3, "--voices", 4,
      "--tail", 0.2]),
    ("osc", dict(midi=PHRASE, normalize=-3.0), ["--midi", PHRASE, "--normalize", -3]),
    ("template", dict(note=57, seconds=0.2, params={"amp": 0.7}), ["--note", 57, "--seconds", 0.2,
                                                                   "--param", "amp=0.7"]),
    ("template", dict(midi=PHRASE, mods={"amp": 0.5}, gain=3.0), ["--midi", PHRASE, "--mod", "amp=0.5",
                                                                  "--gain", 3]),
]


@pytest.mark.parametrize("which,kwargs,options", CASES, ids=[f"{c[0]}-{i}" for i, c in enumerate(CASES)])
def test_same_bits_as_zqhost_render(tmp_path, osc, template, which, kwargs, options):
    plugin, lib = (osc, OSC) if which == "osc" else (template, TEMPLATE)
    got = tv.render(plugin, **kwargs)
    assert got.dtype == np.float32 and got.ndim == 2 and got.shape[1] == 2 and got.flags["C_CONTIGUOUS"]
    want = zqhost_render(tmp_path, lib, *options)
    assert same_bits(got, want)


def pulse_samples():
    with wave.open(PULSE) as w:
        frames = np.frombuffer(w.readframes(w.getnframes()), dtype="<i2")
        return frames.reshape(-1, w.getnchannels())[:, 0].astype(np.float32) * np.float32(1 / 32768)


def test_input_signal_as_an_array(tmp_path, template):
    pulse = pulse_samples()
    want = zqhost_render(tmp_path, TEMPLATE, "--input", PULSE, "--note", 57, "--seconds", 0.3)
    for given in (pulse, pulse.astype(np.float64), np.stack([pulse, -pulse], axis=1)):
        assert same_bits(tv.render(template, 57, seconds=0.3, input=given), want)
    # The input reaches the sound: without it the render differs.
    assert not same_bits(tv.render(template, 57, seconds=0.3), want)


def test_score_data_plays_as_the_note_does(osc):
    note = tv.render(osc, 45, 90, 0.4)
    for score in ([(0.0, 0.4, 45, 90)], [{"start": 0, "length": 0.4, "pitch": 45, "velocity": 90}],
                  {"notes": [(0, 0.4, 45, 90)]}):
        assert same_bits(tv.render(osc, score=score, threads=1), note)


def test_score_data_of_a_midi_file(tmp_path, osc):
    # Two overlapping notes and a controller: the same as a MIDI file that
    # holds them (written here, at 480 ticks a quarter of 500000 us).
    ticks = 480

    def vlq(n):
        out = [n & 0x7F]
        n >>= 7
        while n:
            out.insert(0, 0x80 | (n & 0x7F))
            n >>= 7
        return bytes(out)

    events = [(0, b"\xb0\x4a\x40"), (0, b"\x90\x30\x64"), (240, b"\x90\x37\x50"), (720, b"\x80\x30\x00"),
              (960, b"\x80\x37\x00")]
    track, last = b"", 0
    for t, e in events:
        track += vlq(t - last) + e
        last = t
    track += b"\x00\xff\x2f\x00"
    midi = tmp_path / "two.mid"
    midi.write_bytes(b"MThd" + (6).to_bytes(4, "big") + (0).to_bytes(2, "big") + (1).to_bytes(2, "big") +
                     ticks.to_bytes(2, "big") + b"MTrk" + len(track).to_bytes(4, "big") + track)
    score = {"notes": [(0.0, 0.75, 48, 100), (0.25, 0.75, 55, 80)], "controls": [(0.0, 74, 64)]}
    kwargs = dict(cc={74: "cutoff"}, threads=2, tail=0.1)
    assert same_bits(tv.render(osc, score=score, **kwargs), tv.render(osc, midi=midi, **kwargs))


def test_clipping_only_when_asked(osc):
    loud = tv.render(osc, 45, seconds=0.2, gain=12.0)
    assert np.abs(loud).max() > 1.0
    clipped = tv.render(osc, 45, seconds=0.2, gain=12.0, clip=True)
    assert np.abs(clipped).max() == 1.0
    assert same_bits(clipped, np.clip(loud, -1, 1))

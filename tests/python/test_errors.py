"""Bad arguments, missing files and wrong types: the error names the
argument and, for a value out of range, the host's limits."""
import os

import pytest

import torvu_voices as tv
from conftest import EXAMPLES, OSC

# (keyword arguments of render(), error type, words the message holds)
RENDER_ERRORS = [
    (dict(note=128), ValueError, ["note", "0 to 127", "128"]),
    (dict(note=60.5), ValueError, ["note", "whole"]),
    (dict(note="60"), TypeError, ["note"]),
    (dict(velocity=0), ValueError, ["velocity", "1 to 127"]),
    (dict(seconds=0), ValueError, ["seconds", "0.001 to 86400"]),
    (dict(seconds=float("nan")), ValueError, ["seconds", "finite"]),
    (dict(rate=500), ValueError, ["rate", "1000 to 768000 Hz"]),
    (dict(rate=44100.5), ValueError, ["rate", "whole"]),
    (dict(block=0), ValueError, ["block", "1 to 65536"]),
    (dict(voices=2000), ValueError, ["voices", "1 to 1024"]),
    (dict(release=-1), ValueError, ["release", "0 to 60000 ms"]),
    (dict(note_start="glide"), ValueError, ["note_start", "jump", "ramp"]),
    (dict(threads=0), ValueError, ["threads", "1 to 256"]),
    (dict(tail=4000), ValueError, ["tail", "0 to 3600"]),
    (dict(gain=300), ValueError, ["gain", "-200 to 200 dB"]),
    (dict(normalize=1), ValueError, ["normalize", "-200 to 0 dBFS"]),
    (dict(gain=1, normalize=-1), ValueError, ["gain", "normalize"]),
    (dict(bend_range=50), ValueError, ["bend_range", "0 to 48"]),
    (dict(params={"nope": 0.5}), ValueError, ["params", "nope", "fm", "cutoff"]),
    (dict(params={"fm": "high"}), TypeError, ["params['fm']"]),
    (dict(params=[("fm", 0.5)]), TypeError, ["params"]),
    (dict(mods={"fm2": 0.5}), ValueError, ["mods", "fm2", "detune"]),
    (dict(automate={"cutoff": [(1, 0.2), (0.5, 0.3)]}), ValueError, ["automate['cutoff']", "backwards"]),
    (dict(automate={"cutoff": [(-1, 0.2)]}), ValueError, ["automate['cutoff']", "negative"]),
    (dict(cc={200: "res"}), ValueError, ["cc controller number", "0 to 127"]),
    (dict(cc={74: "nope"}), ValueError, ["cc[74]", "nope"]),
    (dict(score=[(0, 0.5, 200, 100)]), ValueError, ["score note 0 pitch", "0 to 127"]),
    (dict(score=[{"start": 0, "pitch": 60}]), ValueError, ["score note 0", "'length' is missing"]),
    (dict(score=[(0, 0.5, 60)], note=60), ValueError, ["note", "score"]),
    (dict(score={"notes": [], "tempo": 1}), ValueError, ["score", "tempo"]),
    (dict(midi=os.path.join(EXAMPLES, "pulse.wav")), ValueError, ["midi", "pulse.wav"]),
    (dict(midi="/no/such/file.mid"), FileNotFoundError, []),
    (dict(midi=5), TypeError, ["midi", "path"]),
    (dict(input="loud"), TypeError, ["input"]),
    (dict(input=[[[0.0]]]), ValueError, ["input", "1-D"]),
]


@pytest.mark.parametrize("kwargs,error,words", RENDER_ERRORS, ids=[str(c[0])[:40] for c in RENDER_ERRORS])
def test_render_refuses(osc, kwargs, error, words):
    with pytest.raises((error, OSError) if error is FileNotFoundError else error) as e:
        tv.render(osc, **kwargs)
    if error is FileNotFoundError:
        assert isinstance(e.value, OSError) and "/no/such/file.mid" in str(e.value)
    for w in words:
        assert w in str(e.value), (w, str(e.value))


BATCH_ERRORS = [
    (dict(), ValueError, ["nothing to render"]),
    (dict(jobs=[{"note": 60}], notes=60), ValueError, ["jobs or sweeps"]),
    (dict(jobs=[{"note": 60, "colour": 1}]), ValueError, ["jobs", "job 0", "colour"]),
    (dict(jobs=[{"note": 60, "params": {"nope": 1}}]), ValueError, ["job 0", "nope"]),
    (dict(jobs=[{"note": 60, "velocity": 0}]), ValueError, ["job 0", "velocity"]),
    (dict(jobs=[{"note": 60, "normalize": -1}], gain=2), ValueError, ["job 0", "normalize", "gain"]),
    (dict(jobs="jobs.json"), TypeError, ["jobs"]),
    (dict(jobs=[5]), TypeError, ["jobs[0]"]),
    (dict(notes="200"), ValueError, ["notes"]),
    (dict(notes=[60, 128]), ValueError, ["notes", "0 to 127"]),
    (dict(params={"fm": "0:1"}), ValueError, ["params['fm']", "random"]),
    (dict(params={"nope": 0.5}), ValueError, ["params", "nope"]),
    (dict(seed=3, notes=60), ValueError, ["seed", "random"]),
    (dict(random=0), ValueError, ["random", "1 to"]),
    (dict(notes=60, tail=61), ValueError, ["tail", "0 to 60"]),
    (dict(notes=60, threads=0), ValueError, ["threads"]),
    (dict(notes=60, format="f64"), ValueError, ["format", "f32"]),
    (dict(notes=60, errors="ignore"), ValueError, ["errors", "raise", "yield"]),
    (dict(notes=60, resume=True), ValueError, ["resume", "out_dir"]),
    (dict(notes=60, job_timeout=5), ValueError, ["job_timeout", "isolated"]),
    (dict(notes=60, container="aiff"), ValueError, ["container", "wav"]),
]


@pytest.mark.parametrize("kwargs,error,words", BATCH_ERRORS, ids=[str(c[0])[:40] for c in BATCH_ERRORS])
def test_batch_refuses(osc, kwargs, error, words):
    with pytest.raises(error) as e:
        tv.batch(osc, **kwargs)
    for w in words:
        assert w in str(e.value), (w, str(e.value))


@pytest.mark.parametrize("path,words", [("/no/such/plugin.so", ["/no/such/plugin.so"]),
                                         (os.path.join(EXAMPLES, "pulse.wav"), ["pulse.wav"])])
def test_plugin_load_errors_are_os_errors(path, words):
    with pytest.raises(OSError) as e:
        tv.Plugin(path)
    for w in words:
        assert w in str(e.value)


def test_wrong_types(osc):
    with pytest.raises(TypeError):
        tv.Plugin(42)
    with pytest.raises(TypeError):
        tv.render("not a plugin")
    with pytest.raises(TypeError):
        tv.render(osc, 60, bogus=1)


def test_failed_job_of_a_batch(tmp_path, osc):
    jobs = [{"note": 45, "seconds": 0.1}, {"midi": str(tmp_path / "gone.mid")}, {"note": 50, "seconds": 0.1}]
    (tmp_path / "gone.mid").write_bytes(b"MThd")  # read when planned, not a MIDI file when rendered
    it = tv.batch(osc, jobs, threads=1)
    seen, errors = [], []
    while True:
        try:
            index, job, array = next(it)
            seen.append(index)
        except tv.JobError as e:
            errors.append(e)
        except StopIteration:
            break
    assert sorted(seen) == [0, 2]
    assert len(errors) == 1 and errors[0].index == 1 and errors[0].status == "failed"
    assert "gone.mid" in str(errors[0]) and errors[0].job["status"] == "failed"
    yielded = tv.batch(osc, jobs, ordered=True, errors="yield")
    assert isinstance(yielded[1][2], tv.JobError)
    with pytest.raises(tv.JobError):
        tv.batch(osc, jobs, ordered=True)

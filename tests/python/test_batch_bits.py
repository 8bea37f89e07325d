"""batch() gives the bits `zqhost batch` writes, for jobs as dicts, the
grid and random draws, every thread count, and with files the same
manifest."""
import json
import os

import numpy as np
import pytest

import torvu_voices as tv
from conftest import EXAMPLES, OSC, TEMPLATE, manifest, read_wav, same_bits, zqhost

PHRASE = os.path.join(EXAMPLES, "phrase.mid")

JOBS = [
    {"name": "a.wav", "note": 45, "seconds": 0.2, "params": {"fm": 0.4}},
    {"name": "b.wav", "notes": [48, 55, 60], "velocity": 70, "seconds": 0.15, "mods": {"detune": 0.2}},
    {"name": "c.wav", "midi": PHRASE, "params": {"cutoff": 0.3}},
    {"name": "d.wav", "note": 60, "seconds": 0.1, "normalize": -2.0},
]
TEMPLATE_JOBS = [
    {"name": "t0.wav", "note": 57, "seconds": 0.2, "params": {"amp": 0.3}},
    {"name": "t1.wav", "notes": [50, 62], "seconds": 0.1, "mods": {"amp": 0.8}},
]
SETTINGS = dict(block=64, release=10.0, tail=0.05)
SETTINGS_OPTIONS = ["--block", 64, "--release", 10, "--tail", 0.05]


def zqhost_batch_files(tmp_path, lib, args, name="zq"):
    out = tmp_path / name
    zqhost("batch", lib, *args, "-o", out, "-q", *SETTINGS_OPTIONS)
    lines = manifest(out / "manifest.jsonl")
    return {line["index"]: read_wav(out / line["file"]) for line in lines}, lines


def by_index(results):
    return {index: array for index, job, array in results}


@pytest.mark.parametrize("lib,jobs", [(OSC, JOBS), (TEMPLATE, TEMPLATE_JOBS)], ids=["osc", "template"])
def test_jobs_as_dicts(tmp_path, lib, jobs):
    jobs_file = tmp_path / "jobs.json"
    jobs_file.write_text(json.dumps(jobs))
    want, lines = zqhost_batch_files(tmp_path, lib, [jobs_file])
    plugin = tv.Plugin(lib)
    for threads in (1, 3):
        got = list(tv.batch(plugin, jobs, threads=threads, **SETTINGS))
        assert sorted(got_index for got_index, _, _ in got) == sorted(want)
        for index, job, array in got:
            assert same_bits(array, want[index]), (threads, index)
            # The job as the manifest records its settings.
            line = {k: v for k, v in lines[index].items() if k in job}
            assert job == {**line, "status": job["status"]}
            assert job["status"] == lines[index]["status"]


@pytest.mark.parametrize("form", ["grid", "random"])
def test_sweeps_as_zqhost_batch(tmp_path, osc, form):
    if form == "grid":
        kwargs = dict(notes="40:64:12", velocities=[60, 127], params={"fm": "0:1:3", "cutoff": 0.5}, seconds=0.1)
        options = ["--notes", "40:64:12", "--velocities", "60,127", "--param", "fm=0:1:3", "--param",
                   "cutoff=0.5", "--seconds", 0.1]
    else:
        kwargs = dict(random=12, seed=7, notes=[40, 52, 64], params={"res": "0.2:0.8"}, seconds=0.1)
        options = ["--random", 12, "--seed", 7, "--notes", "40,52,64", "--param", "res=0.2:0.8", "--seconds", 0.1]
    want, lines = zqhost_batch_files(tmp_path, OSC, options)
    for threads in (1, 4):
        got = tv.batch(osc, threads=threads, ordered=True, **kwargs, **SETTINGS)
        assert [index for index, _, _ in got] == sorted(want)
        for index, job, array in got:
            assert same_bits(array, want[index]), (threads, index)
            assert job["file"] == lines[index]["file"]
            assert job.get("seed") == lines[index].get("seed")


def test_files_and_manifest_as_zqhost_batch(tmp_path, osc):
    jobs_file = tmp_path / "jobs.json"
    jobs_file.write_text(json.dumps(JOBS))
    want, _ = zqhost_batch_files(tmp_path, OSC, [jobs_file])
    zq_manifest = (tmp_path / "zq" / "manifest.jsonl").read_text()
    for isolated in (False, True):
        out = tmp_path / f"py-{isolated}"
        got = by_index(tv.batch(osc, JOBS, threads=2, out_dir=out, isolated=isolated, **SETTINGS))
        assert (out / "manifest.jsonl").read_text() == zq_manifest, isolated
        for job in JOBS:
            assert (out / job["name"]).read_bytes() == (tmp_path / "zq" / job["name"]).read_bytes()
        for index, array in got.items():
            assert same_bits(array, want[index])
    # resume finds the jobs done.
    again = tv.batch(osc, JOBS, out_dir=tmp_path / "py-False", resume=True, ordered=True, **SETTINGS)
    assert [job["status"] for _, job, _ in again] == [line["status"] for line in manifest(tmp_path / "zq" /
                                                                                            "manifest.jsonl")]


def test_isolated_sweeps_give_the_same_bits(tmp_path, osc):
    kwargs = dict(random=6, seed=3, params={"fm": [0.1, 0.5, 0.9]}, seconds=0.1, gain=-1.5)
    inside = by_index(tv.batch(osc, **kwargs))
    isolated = by_index(tv.batch(osc, isolated=True, threads=2, **kwargs))
    assert sorted(inside) == sorted(isolated) == list(range(6))
    for index in inside:
        assert same_bits(inside[index], isolated[index])


def test_pcm_files_are_read_back(tmp_path, osc):
    got = tv.batch(osc, notes=[45, 57], seconds=0.1, out_dir=tmp_path / "s16", format="s16", ordered=True)
    for index, job, array in got:
        assert same_bits(array, read_wav(tmp_path / "s16" / job["file"]))
        # 16-bit steps.
        assert np.array_equal(array * 32768, np.round(array * 32768))

"""isolated=True: a plugin that crashes fails its job alone, in zqhost's
worker processes, and this process goes on."""
import os
import signal
import time

import pytest

import torvu_voices as tv
from conftest import CRASH_NOTE_ON, CRASH_PROCESS_REPLACE, manifest, same_bits

# The fixture crashes on note 64 (in note_on, or in process_replace once
# the note has rendered 12000 frames).
NOTES = [60, 62, 64, 65, 67]


@pytest.mark.parametrize("lib,slot", [(CRASH_NOTE_ON, "note_on"), (CRASH_PROCESS_REPLACE, "process_replace")],
                         ids=["note_on", "process_replace"])
def test_a_crash_fails_one_job(tmp_path, lib, slot):
    plugin = tv.Plugin(lib)
    results = tv.batch(plugin, notes=NOTES, seconds=0.5, isolated=True, threads=2, errors="yield", ordered=True,
                       out_dir=tmp_path / "out")
    assert [index for index, _, _ in results] == list(range(len(NOTES)))
    for (index, job, got), note in zip(results, NOTES):
        if note == 64:
            assert isinstance(got, tv.JobError)
            assert got.status == "crashed" and got.index == index
            assert "crashed" in str(got) and slot in str(got)
        else:
            assert got.shape[1] == 2
            # The jobs that did not crash sound as they do in this process.
            alone = tv.batch(plugin, notes=note, seconds=0.5, ordered=True)
            assert same_bits(got, alone[0][2])
    statuses = [line["status"] for line in manifest(tmp_path / "out" / "manifest.jsonl")]
    assert statuses == ["crashed" if n == 64 else "ok" for n in NOTES]


def test_a_crash_raises_for_that_job(tmp_path):
    plugin = tv.Plugin(CRASH_NOTE_ON)
    it = tv.batch(plugin, notes=[64, 60], seconds=0.1, isolated=True, threads=1)
    outcomes = []
    while True:
        try:
            outcomes.append(next(it)[0])
        except tv.JobError as e:
            outcomes.append(("error", e.index, e.status))
        except StopIteration:
            break
    assert sorted(outcomes, key=str) == sorted([("error", 0, "crashed"), 1], key=str)
    with pytest.raises(tv.JobError):
        tv.batch(plugin, notes=[60, 64], seconds=0.1, isolated=True, ordered=True)


def children():
    """The processes this one started that are still there."""
    me, found = os.getpid(), []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open(f"/proc/{pid}/status") as f:
                if any(line.split() == ["PPid:", str(me)] for line in f):
                    found.append(int(pid))
        except OSError:
            pass
    return found


@pytest.mark.parametrize("isolated", [False, True])
def test_a_batch_left_early_stops(osc, isolated):
    it = tv.batch(osc, random=400, seconds=0.2, threads=2, isolated=isolated)
    first = next(it)
    assert first[2].shape[1] == 2
    if isolated:
        assert children(), "the workers run"
    start = time.monotonic()
    it.close()
    # The jobs being rendered finish; no more start.
    assert time.monotonic() - start < 10
    assert children() == []
    with pytest.raises(StopIteration):
        next(it)


@pytest.mark.parametrize("out_dir", [False, True], ids=["arrays", "files"])
def test_ctrl_c_ends_an_isolated_batch(osc, tmp_path, out_dir):
    # Ctrl-C while zqhost's workers render: they are ended, the file in
    # flight goes, Python gets its KeyboardInterrupt, and the next batch
    # runs as if nothing had happened.
    kwargs = {"out_dir": str(tmp_path / "set")} if out_dir else {}
    it = tv.batch(osc, random=400, seconds=0.2, threads=2, isolated=True, **kwargs)
    next(it)
    assert children(), "the workers run"
    start = time.monotonic()
    with pytest.raises(KeyboardInterrupt):
        os.kill(os.getpid(), signal.SIGINT)
        for _ in it:
            pass
    assert time.monotonic() - start < 10
    assert children() == []
    if out_dir:
        assert [p.name for p in (tmp_path / "set").iterdir() if "partial" in p.name] == []
    again = tv.batch(osc, notes=[60, 62], seconds=0.1, isolated=True, ordered=True)
    assert [(index, sound.shape[1]) for index, _, sound in again] == [(0, 2), (1, 2)]

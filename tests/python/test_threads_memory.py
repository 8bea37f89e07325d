"""A batch renders outside the GIL, and its memory stays flat however
many jobs it renders."""
import gc
import os
import threading
import time

import torvu_voices as tv


def rss_bytes():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def test_another_thread_runs_during_a_batch(osc):
    ticks = 0
    stop = threading.Event()

    def count():
        nonlocal ticks
        while not stop.is_set():
            ticks += 1

    # A batch that takes a while, waited for in one call (ordered=True),
    # while a pure-Python thread counts: with the GIL held by the batch the
    # counter would stand still.
    counter = threading.Thread(target=count)
    counter.start()
    time.sleep(0.05)
    before = ticks
    start = time.monotonic()
    results = tv.batch(osc, random=16, seed=2, seconds=1.0, threads=2, ordered=True)
    elapsed = time.monotonic() - start
    during = ticks - before
    stop.set()
    counter.join()
    assert len(results) == 16
    # Calibrated against the counter alone for as long as the batch took.
    alone_start, alone_before = time.monotonic(), ticks
    stop.clear()
    counter = threading.Thread(target=count)
    counter.start()
    time.sleep(elapsed)
    stop.set()
    counter.join()
    alone = ticks - alone_before
    assert during > alone * 0.2, (during, alone, elapsed)


def test_memory_stays_flat_over_a_long_batch(osc):
    def run(count):
        for index, job, array in tv.batch(osc, random=count, seed=5, seconds=0.05, tail=0.01, threads=4):
            assert array.shape[1] == 2

    run(200)  # the allocator and the module warmed up
    gc.collect()
    before = rss_bytes()
    run(2000)
    gc.collect()
    grown = rss_bytes() - before
    # 2000 jobs of 0.06 s hold 2000 * 2880 * 2 * 4 bytes = 46 MB of sound:
    # kept, they would show; rendered and dropped, they must not.
    assert grown < 8 << 20, grown

"""Render notes, MIDI files and batches through torvu voice plugins into NumPy arrays.

    import torvu_voices as tv
    osc = tv.Plugin("torvu_osc_voice_1b.so")
    sound = tv.render(osc, 45, seconds=1.0)      # float32, shape (frames, 2)
    for index, job, sound in tv.batch(osc, random=100, seed=7, seconds=0.5):
        ...

The samples are the same bits as `zqhost render` and `zqhost batch` write to
float WAV files for the same settings. Batches run on threads outside the
GIL; isolated=True runs them in zqhost's worker processes, so that a plugin
that crashes fails one job instead of this process.
"""
import os as _os

from ._native import JobError, Plugin, BatchIterator, batch, render
from . import _native

__all__ = ["Plugin", "render", "batch", "BatchIterator", "JobError", "zqhost"]


def _find_zqhost():
    """zqhost for isolated batches: $TORVU_ZQHOST, else beside this package
    in the build tree (<build>/bin) or the install prefix (<prefix>/bin)."""
    given = _os.environ.get("TORVU_ZQHOST")
    if given:
        return given
    here = _os.path.dirname(_os.path.abspath(__file__))
    for up in (("..", "..", "bin"), ("..", "..", "..", "..", "bin")):
        candidate = _os.path.normpath(_os.path.join(here, *up, "zqhost"))
        if _os.access(candidate, _os.X_OK):
            return candidate
    return ""


zqhost = _find_zqhost()
_native._set_zqhost(zqhost)

"""Type stubs of torvu_voices: render and batch through torvu voice plugins into NumPy arrays."""
import os
from typing import Any, Iterator, Literal, Mapping, Sequence, Tuple, Union, overload

import numpy as np
import numpy.typing as npt

PathLike = Union[str, "os.PathLike[str]"]
Stereo = npt.NDArray[np.float32]  # shape (frames, 2), C-contiguous
Sweep = Union[float, Sequence[float], str]  # a value, a list, or zqhost's text ('0:1:5', '0.2:0.8')
WholeSweep = Union[int, Sequence[int], str]  # a note or velocity, a list, or '36:96:12'

zqhost: str  # the zqhost that runs isolated batches ('' when none was found)

class JobError(RuntimeError):
    """One job of a batch failed (its render failed, its plugin crashed, it timed out)."""
    index: int
    job: dict[str, Any]
    status: Literal["failed", "crashed", "timeout"]

class Plugin:
    """A plugin library, loaded once; OSError with the host's message when it cannot be."""
    def __init__(self, path: PathLike) -> None: ...
    @property
    def name(self) -> str: ...
    @property
    def id(self) -> str: ...
    @property
    def path(self) -> str: ...
    @property
    def params(self) -> list[dict[str, Any]]:
        """index, name, default, min (0.0), max (1.0), unit of every parameter."""
    @property
    def mods(self) -> list[dict[str, Any]]:
        """index, name, unit of every modulation target."""

class BatchIterator(Iterator[Tuple[int, dict[str, Any], Union[Stereo, JobError]]]):
    """The jobs of a batch as they finish: (index, job, array)."""
    def __iter__(self) -> "BatchIterator": ...
    def __next__(self) -> Tuple[int, dict[str, Any], Union[Stereo, JobError]]: ...
    def close(self) -> None: ...
    def __enter__(self) -> "BatchIterator": ...
    def __exit__(self, *args: Any) -> None: ...

def render(
    plugin: Plugin,
    note: int | None = None,  # MIDI note 0..127 (default 60)
    velocity: int | None = None,  # 1..127 (default 100; 127 is unity)
    seconds: float | None = None,  # held for 0.001..86400 s (default 2)
    *,
    midi: PathLike | None = None,  # a MIDI file instead of the note
    score: Sequence[Any] | Mapping[str, Sequence[Any]] | None = None,  # notes (start s, length s, pitch, velocity, channel), controls, bends
    rate: int = 48000,  # Hz, whole, 1000..768000
    block: int = 256,  # frames, 1..65536
    voices: int = 16,  # 1..1024
    release: float = 5.0,  # ms, 0..60000
    note_start: Literal["jump", "ramp"] = "jump",
    threads: int | None = None,  # 1..256; the same bits for any count
    params: Mapping[str, float] | None = None,  # set before the first block, 0..1
    mods: Mapping[str, float] | None = None,  # set after every note-on
    automate: Mapping[str, Sequence[Tuple[float, float]]] | None = None,  # (seconds, value) points
    cc: Mapping[int, Union[str, Tuple[str, float, float]]] | None = None,  # controller -> name or (name, low, high)
    bend_range: float = 2.0,  # semitones, 0..48
    tail: float | None = None,  # seconds, 0..3600 (default: until the voices fade, at most 5 s)
    gain: float | None = None,  # dB, -200..200
    normalize: float | None = None,  # peak in dBFS, -200..0 (not with gain)
    input: npt.ArrayLike | None = None,  # (frames,) or (frames, channels): the first channel
    clip: bool = False,  # clip to -1..1
) -> Stereo:
    """One note, a MIDI file or a score into a float32 (frames, 2) array, the bits of `zqhost render`."""

@overload
def batch(
    plugin: Plugin,
    jobs: Sequence[Mapping[str, Any]] | Mapping[str, Any] | None = None,
    *,
    notes: WholeSweep | None = None,
    velocities: WholeSweep | None = None,
    seconds: float | None = None,  # 0.001..600
    params: Mapping[str, Sweep] | None = None,
    mods: Mapping[str, Sweep] | None = None,
    random: int | None = None,  # N jobs drawn at random instead of the grid
    seed: int | None = None,  # default 1
    container: Literal["wav", "flac", "ogg", "mp3"] | None = None,
    threads: int | None = None,  # jobs at once (default: one per core)
    ordered: Literal[False] = False,
    out_dir: PathLike | None = None,  # also write the files and manifest.jsonl
    isolated: bool = False,  # in zqhost's worker processes: a crash fails one job
    job_timeout: float | None = None,  # seconds (isolated only)
    resume: bool = False,  # with out_dir: skip jobs already done
    errors: Literal["raise", "yield"] = "raise",
    rate: int = 48000,
    block: int = 256,
    voices: int = 16,
    release: float = 5.0,
    note_start: Literal["jump", "ramp"] = "jump",
    bend_range: float = 2.0,
    tail: float | None = None,  # seconds, 0..60
    gain: float | None = None,
    normalize: float | None = None,
    format: Literal["f32", "s24", "s16"] = "f32",  # of the files written to out_dir
) -> BatchIterator: ...
@overload
def batch(
    plugin: Plugin,
    jobs: Sequence[Mapping[str, Any]] | Mapping[str, Any] | None = None,
    *,
    notes: WholeSweep | None = None,
    velocities: WholeSweep | None = None,
    seconds: float | None = None,
    params: Mapping[str, Sweep] | None = None,
    mods: Mapping[str, Sweep] | None = None,
    random: int | None = None,
    seed: int | None = None,
    container: Literal["wav", "flac", "ogg", "mp3"] | None = None,
    threads: int | None = None,
    ordered: Literal[True],
    out_dir: PathLike | None = None,
    isolated: bool = False,
    job_timeout: float | None = None,
    resume: bool = False,
    errors: Literal["raise", "yield"] = "raise",
    rate: int = 48000,
    block: int = 256,
    voices: int = 16,
    release: float = 5.0,
    note_start: Literal["jump", "ramp"] = "jump",
    bend_range: float = 2.0,
    tail: float | None = None,
    gain: float | None = None,
    normalize: float | None = None,
    format: Literal["f32", "s24", "s16"] = "f32",
) -> list[Tuple[int, dict[str, Any], Union[Stereo, JobError]]]:
    """Many jobs on threads outside the GIL, as `zqhost batch` plans and renders them."""

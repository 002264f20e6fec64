"""Helpers over the control's members: the still formats' numbers, and
motion reports turned into starts and ends."""

from __future__ import annotations

import enum
import numbers
from typing import Callable, Optional


class StillType(enum.IntEnum):
    """The format SaveCurFrame(FileName, Type) writes, as its Type.

    The format is the number alone: the extension of FileName is not looked
    at, so cam.SaveCurFrame("frame.jpg", StillType.PNG) writes a PNG file
    under that name. JPEG uses the control's JpegQuality."""

    BMP = 0
    JPEG = 1
    GIF = 2
    TIFF = 3
    PNG = 4


def _count(name, value):
    if isinstance(value, bool) or not isinstance(value, numbers.Integral) or not 1 <= value <= 1_000_000:
        raise ValueError(f"{name} is a number of reports from 1 to 1000000, not {value!r}")
    return int(value)


class MotionEdges:
    """Turns OnMotionDetected's reports into the start and the end of motion.

    The control reports at every motion check (each MotionDetectionInterval)
    whether the picture moved, so a motion that lasts a while is many reports
    of True. Fed those reports, this calls on_start() once motion has been
    reported start_after times in a row, and on_end() once, after that,
    no motion has been reported end_after times in a row; a lone report
    shorter than that changes nothing, so noise does not flicker.

        edges = kestrova.MotionEdges(start_after=2, end_after=3,
                                     on_start=begin_clip, on_end=end_clip)
        cam.on("OnMotionDetected", edges)

    An instance is called with the event's argument (anything true is
    motion). .active says whether motion is on now; .starts and .ends count
    the edges so far. finish() ends a motion still on (for a host that
    stops watching); reset() forgets everything without calling anything.
    A callback that raises leaves the state changed; its exception goes on
    to the event's caller (kestrova.pump() raises it)."""

    def __init__(
        self,
        start_after: int = 1,
        end_after: int = 1,
        on_start: Optional[Callable[[], object]] = None,
        on_end: Optional[Callable[[], object]] = None,
    ) -> None:
        for name, callback in (("on_start", on_start), ("on_end", on_end)):
            if callback is not None and not callable(callback):
                raise TypeError(f"{name} is a callable or None")
        self.start_after = _count("start_after", start_after)
        self.end_after = _count("end_after", end_after)
        self.on_start = on_start
        self.on_end = on_end
        self.reset()

    def reset(self) -> None:
        self.active = False
        self.starts = 0
        self.ends = 0
        self._run = 0  # reports in a row that disagree with .active

    def __call__(self, motion: object) -> None:
        self.feed(motion)

    def feed(self, motion: object) -> None:
        """One report: True when the check saw motion."""
        if bool(motion) == self.active:
            self._run = 0
            return
        self._run += 1
        if self._run < (self.end_after if self.active else self.start_after):
            return
        self._run = 0
        self.active = not self.active
        if self.active:
            self.starts += 1
            callback = self.on_start
        else:
            self.ends += 1
            callback = self.on_end
        if callback is not None:
            callback()

    def finish(self) -> None:
        """Ends a motion that is on now (on_end() is called), as if it had
        stopped; nothing when none is."""
        self._run = 0
        if self.active:
            self.active = False
            self.ends += 1
            if self.on_end is not None:
                self.on_end()

    def __repr__(self) -> str:
        state = "active" if self.active else "idle"
        return f"<MotionEdges {state}, {self.starts} starts, {self.ends} ends>"

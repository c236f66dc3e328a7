"""Cut rectangular windows out of a Windows BMP file of any size, bit for bit, in one pass.

    import tolvane

    patch = tolvane.crop("scan.bmp", (120, 40, 376, 296))        # the window's BMP file, as bytes
    tolvane.crop("scan.bmp", (0, 0, 256, 256), "top-left.bmp")   # or written to a file
    patches = tolvane.crop_many("scan.bmp", [(0, 0, 256, 256), (256, 0, 512, 256)])
    tolvane.read_header("scan.bmp")    # Header(width=..., height=..., bit_count=..., top_down=...)

Each window is the BMP file that the tolvane tool writes for it: the input's depth, colour
table, header and colour profile, with plain rows; pixels of the window beyond the image are
zero bits. A box is (x1, y1, x2, y2): the pixels x1 <= x < x2, y1 <= y < y2, counted from the
image's top-left corner. Only the rows of the windows are held in memory, whatever the size of
the image, and crop_many reads the source once for all its windows.

A source is a path (str or os.PathLike, opened by the library, which reads only the windows'
rows of a regular file and refuses an output that names it), a bytes-like object (bytes,
bytearray, memoryview, mmap: anything with the buffer protocol, read without a copy), or a
binary file object, read forward with readinto or read and skipped with seek where seekable()
says so; a pipe, a socket's file or an HTTP response is read once, forward. An output is
None (the window's file is returned as bytes), a path, or a writable binary file object.

The crops release the GIL, and threads may crop at once; a call into a Python file object takes
it again, and an exception raised there ends the crop and is raised from it. Nothing is printed.
"""

from __future__ import annotations

import enum
import operator
import os
from dataclasses import dataclass
from typing import IO, Any, Iterable, List, Optional, Sequence, Tuple, Union

from . import _tolvane

__all__ = ["crop", "crop_many", "read_header", "Error", "Header", "Status", "WindowFailure",
           "__version__"]

__version__: str = _tolvane.version()

Box = Tuple[int, int, int, int]
PathLike = Union[str, "os.PathLike[str]"]
# A path, bytes-like data (anything with the buffer protocol), or a binary file object.
Source = Union[PathLike, bytes, bytearray, memoryview, IO[bytes], Any]
# A path or a writable binary file object; None for bytes.
Output = Union[PathLike, IO[bytes], None]


class Status(enum.IntEnum):
    """What became of a crop, as the library's status says; str() of one is the tool's line."""

    OK = 0
    ERROR_OPENING_FILE = 1
    ERROR_READING_FILE = 2
    ERROR_WRITING_FILE = 3
    NOT_A_BMP_FILE = 4
    UNSUPPORTED_HEADER = 5
    UNSUPPORTED_COMPRESSION = 6
    UNSUPPORTED_BIT_DEPTH = 7
    INVALID_DIMENSIONS = 8
    WINDOW_TOO_LARGE = 9
    SAME_FILE = 10
    NOT_ENOUGH_MEMORY = 11
    EMPTY_WINDOW = 12
    INVALID_ARGUMENT = 13
    SAME_OUTPUT = 14
    STOPPED = 15

    def __str__(self) -> str:
        return _tolvane.status_text(int(self))


# The statuses that are the input's, and so every window's, rather than one output's.
_OUTPUT_STATUSES = {Status.ERROR_OPENING_FILE, Status.ERROR_WRITING_FILE,
                    Status.WINDOW_TOO_LARGE, Status.SAME_FILE, Status.SAME_OUTPUT,
                    Status.EMPTY_WINDOW}


@dataclass(frozen=True)
class WindowFailure:
    """One window that failed: its place in the boxes, the status, the tool's line for it, and
    the system's error and its words where the system gave a reason."""

    index: int
    status: Status
    text: str
    system_error: int = 0
    reason: Optional[str] = None

    def __str__(self) -> str:
        return self.text + (f": {self.reason}" if self.reason else "")


class Error(Exception):
    """A crop that failed. str() is the line that the tolvane tool prints for the failure
    ("Not a BMP file", "Error opening file: No such file or directory", ...); status is the
    library's status, system_error and reason the system's error and its words where there is
    one; failures lists every window that failed, for crop_many."""

    def __init__(self, message: str, status: Status, system_error: int = 0,
                 reason: Optional[str] = None, failures: Sequence[WindowFailure] = ()) -> None:
        super().__init__(message)
        self.status = status
        self.system_error = system_error
        self.reason = reason
        self.failures: List[WindowFailure] = list(failures)


@dataclass(frozen=True)
class Header:
    """What a BMP file's header says of its image."""

    width: int
    height: int  # rows, counted positive whichever order they are stored in
    bit_count: int
    top_down: bool  # the rows are stored top row first


def _source(source: Source) -> Tuple[str, Any]:
    if isinstance(source, (str, os.PathLike)):
        return "path", os.fsencode(source)
    try:
        memoryview(source).release()
        return "memory", source
    except TypeError:
        pass
    if hasattr(source, "readinto") or hasattr(source, "read"):
        seekable = getattr(source, "seekable", None)
        return ("seekable file" if seekable is not None and seekable() else "file"), source
    raise TypeError("a source is a path, a bytes-like object or a binary file object, not "
                    f"{type(source).__name__}")


def _output(output: Output) -> Tuple[str, Any]:
    if output is None:
        return "bytes", None
    if isinstance(output, (str, os.PathLike)):
        return "path", os.fsencode(output)
    if hasattr(output, "write"):
        return "file", output
    raise TypeError("an output is None, a path or a writable binary file object, not "
                    f"{type(output).__name__}")


def _box(box: Any) -> Box:
    try:
        values = tuple(operator.index(value) for value in box)
    except TypeError:
        raise TypeError(f"a box is four integers (x1, y1, x2, y2), not {box!r}") from None
    if len(values) != 4:
        raise TypeError(f"a box is four integers (x1, y1, x2, y2), not {box!r}")
    if not all(-2**31 <= value < 2**31 for value in values):
        raise OverflowError(f"the coordinates of {box!r} do not fit 32 bits")
    x1, y1, x2, y2 = values
    if x1 >= x2 or y1 >= y2:
        raise Error(f"{Status.EMPTY_WINDOW}", Status.EMPTY_WINDOW)
    return x1, y1, x2, y2


def _failure(index: int, status: int, system_error: int) -> WindowFailure:
    reason = _tolvane.system_error_text(system_error) if system_error else None
    return WindowFailure(index, Status(status), _tolvane.status_text(status), system_error, reason)


def _error(failures: List[WindowFailure], count: int) -> Error:
    first = failures[0]
    # The input's failure, which every window shares, is told once, as the tool tells it.
    shared = all((f.status, f.system_error) == (first.status, first.system_error) for f in failures)
    if count == 1 or (shared and len(failures) == count and first.status not in _OUTPUT_STATUSES):
        message = str(first)
    else:
        told = "; ".join(f"window {f.index}: {f}" for f in failures[:5])
        more = f"; and {len(failures) - 5} more" if len(failures) > 5 else ""
        message = f"{len(failures)} of {count} windows failed: {told}{more}"
    return Error(message, first.status, first.system_error, first.reason, failures)


def crop_many(source: Source, boxes: Iterable[Sequence[int]],
              outputs: Optional[Sequence[Output]] = None) -> List[Optional[bytes]]:
    """Cuts every box out of the source in one pass. With no outputs, gives each window's BMP
    file as bytes, in the order of the boxes; with a list of outputs (paths or file objects, one
    a box), writes each there and gives None for it. When any window fails, raises Error after
    the pass, whose failures say which and why; the others are written."""
    checked = [_box(box) for box in boxes]
    if outputs is None:
        targets = [("bytes", None)] * len(checked)
    else:
        targets = [_output(output) for output in outputs]
        if len(targets) != len(checked):
            raise ValueError(f"{len(checked)} boxes and {len(targets)} outputs: one a box")
    if not checked:
        return []
    kind, opened = _source(source)
    results, failed = _tolvane.crop(kind, opened, checked, targets)
    if failed:
        raise _error([_failure(*f) for f in failed], len(checked))
    return results


def crop(source: Source, box: Sequence[int], output: Output = None) -> Optional[bytes]:
    """Cuts one box out of the source: gives the window's BMP file as bytes with no output, and
    with a path or a file object writes it there and gives None. Raises Error when it fails."""
    return crop_many(source, [box], None if output is None else [output])[0]


def read_header(source: Source) -> Header:
    """What the file's header says, checked as every crop checks it: raises Error for a file
    that every crop would refuse for its header. It reads the header alone: a seekable file
    object is left where it was, and a stream (a pipe) has given those bytes."""
    kind, opened = _source(source)
    status, system_error, width, height, bit_count, top_down = _tolvane.read_header(kind, opened)
    if status != Status.OK:
        raise _error([_failure(0, status, system_error)], 1)
    return Header(width, height, bit_count, top_down)

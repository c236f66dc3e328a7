"""The tolvane package: every kind of source and output against tolvane's own crops, byte for
byte, over the test suite's kinds of file; its errors and their texts; file objects that raise;
pipes; threads; and Pillow reading what it gives."""

import io
import mmap
import os
import threading

import pytest

import tolvane

# Windows of a 23 x 17 image: inside, on and beyond every edge, wholly outside, whole rows, one
# pixel.
BOXES = [(2, 3, 9, 11), (0, 0, 23, 17), (-4, -3, 27, 20), (30, 1, 35, 6), (0, 8, 23, 10),
         (22, 16, 23, 17)]


class Stream(io.RawIOBase):
    """A file object that can only be read forward, a few bytes at a time, as a pipe or an HTTP
    response gives them; with `seekable`, one that can also seek, as a remote file that fetches
    byte ranges can."""

    def __init__(self, data, piece=7, seekable=False):
        self.data, self.piece, self.at, self.can_seek = bytes(data), piece, 0, seekable
        self.reads = self.seeks = 0

    def readable(self):
        return True

    def seekable(self):
        return self.can_seek

    def readinto(self, buffer):
        self.reads += 1
        part = self.data[self.at:self.at + min(len(buffer), self.piece)]
        buffer[:len(part)] = part
        self.at += len(part)
        return len(part)

    def seek(self, offset, whence=0):
        if not self.can_seek:
            raise io.UnsupportedOperation("seek")
        self.seeks += 1
        self.at = {0: 0, 1: self.at, 2: len(self.data)}[whence] + offset
        return self.at

    def tell(self):
        return self.at


class ReadOnly:
    """A file object with read alone, as some wrappers have."""

    def __init__(self, data):
        self.file = io.BytesIO(data)

    def read(self, count=-1):
        return self.file.read(min(count, 5))


def pipe_of(data):
    """The read end of a pipe that a thread fills with the bytes, as a file object."""
    read_end, write_end = os.pipe()

    def feed():
        with os.fdopen(write_end, "wb") as pipe:
            try:
                pipe.write(data)
            except BrokenPipeError:
                pass

    threading.Thread(target=feed, daemon=True).start()
    return os.fdopen(read_end, "rb")


def sources_of(path):
    """The file at path, as each kind of source."""
    data = path.read_bytes()
    with open(path, "rb") as f:
        mapped = mmap.mmap(f.fileno(), 0, access=mmap.ACCESS_READ)
    return {
        "str path": lambda: str(path),
        "PathLike": lambda: path,
        "bytes": lambda: data,
        "bytearray": lambda: bytearray(data),
        "memoryview": lambda: memoryview(data),
        "mmap": lambda: mapped,
        "BytesIO": lambda: io.BytesIO(data),
        "open file": lambda: open(path, "rb"),
        "forward stream": lambda: Stream(data),
        "seekable stream": lambda: Stream(data, piece=1000, seekable=True),
        "read alone": lambda: ReadOnly(data),
        "pipe": lambda: pipe_of(data),
    }


def test_every_source_gives_tolvanes_crops(kinds, tolvane_crop):
    for name, path in kinds.items():
        expected = [tolvane_crop(path, box) for box in BOXES]
        for kind, make in sources_of(path).items():
            assert tolvane.crop_many(make(), BOXES) == expected, f"{name}, {kind}"


def test_every_output_gets_tolvanes_crop(kinds, tolvane_crop, tmp_path):
    for name, path in list(kinds.items())[::3]:
        box = BOXES[2]
        expected = tolvane_crop(path, box)
        assert tolvane.crop(path, box) == expected, name
        target = tmp_path / "out.bmp"
        assert tolvane.crop(path, box, str(target)) is None
        assert target.read_bytes() == expected, name
        tolvane.crop(path, box, tmp_path / "path_like.bmp")
        assert (tmp_path / "path_like.bmp").read_bytes() == expected, name
        buffer = io.BytesIO(b"before:")
        buffer.seek(0, io.SEEK_END)  # written from where the file object stands
        tolvane.crop(path, box, buffer)
        assert buffer.getvalue() == b"before:" + expected, name
        with open(tmp_path / "raw.bmp", "wb", buffering=0) as raw:
            tolvane.crop(path, box, raw)
        assert (tmp_path / "raw.bmp").read_bytes() == expected, name
        outputs = [tmp_path / f"{i}.bmp" for i in range(len(BOXES))]
        assert tolvane.crop_many(path, BOXES, outputs) == [None] * len(BOXES)
        for out, box in zip(outputs, BOXES):
            assert out.read_bytes() == tolvane_crop(path, box), f"{name}, {box}"


def test_a_seekable_source_is_skipped_where_the_windows_are_not(tmp_path):
    data = make_tall_bmp(1000)
    stream = Stream(data, piece=1 << 20, seekable=True)
    assert tolvane.crop(stream, (0, 500, 4, 510)) == tolvane.crop(data, (0, 500, 4, 510))
    assert stream.seeks > 0
    assert stream.reads < 10


def make_tall_bmp(height, width=16):
    """A 24-bit BMP file of plain rows."""
    stride = (width * 24 + 31) // 32 * 4
    rows = bytes((i * 7) % 251 for i in range(stride * height))
    return (b"BM" + (54 + len(rows)).to_bytes(4, "little") + bytes(4) + (54).to_bytes(4, "little")
            + (40).to_bytes(4, "little") + width.to_bytes(4, "little")
            + height.to_bytes(4, "little") + (1).to_bytes(2, "little")
            + (24).to_bytes(2, "little") + bytes(24) + rows)


def test_the_header_says_what_the_file_is(kinds):
    header = tolvane.read_header(kinds["4_bit_top_down"])
    assert (header.width, header.height, header.bit_count, header.top_down) == (23, 17, 4, True)
    # 23 pixels of 4 bits are 92 bits, a row of 12 bytes; 16 entries of the colour table.
    assert (header.compression, header.palette_size, header.row_bytes) == (0, 16, 12)
    assert tolvane.read_header(kinds["rle8"]).compression == 1
    assert tolvane.read_header(kinds["24_bit"]).palette_size == 0
    data = kinds["24_bit"].read_bytes()
    assert tolvane.read_header(data).bit_count == 24
    seekable = io.BytesIO(data)
    seekable.seek(0)
    assert tolvane.read_header(seekable).width == 23
    assert seekable.tell() == 0  # left where it was, for a crop to follow
    assert tolvane.crop(seekable, (0, 0, 4, 4)) == tolvane.crop(data, (0, 0, 4, 4))


def test_errors_are_the_tools_lines(tmp_path, kinds):
    with pytest.raises(tolvane.Error) as refused:
        tolvane.crop(b"GIF89a" + bytes(100), (0, 0, 1, 1))
    assert str(refused.value) == "Not a BMP file"
    assert refused.value.status == tolvane.Status.NOT_A_BMP_FILE
    with pytest.raises(tolvane.Error) as missing:
        tolvane.crop(tmp_path / "none.bmp", (0, 0, 1, 1))
    assert str(missing.value) == "Error opening file: No such file or directory"
    assert missing.value.status == tolvane.Status.ERROR_OPENING_FILE
    assert missing.value.system_error == 2 and missing.value.reason == "No such file or directory"
    with pytest.raises(tolvane.Error) as short:
        tolvane.crop(kinds["24_bit"].read_bytes()[:100], (0, 0, 1, 1))
    assert str(short.value) == "Error reading file"
    with pytest.raises(tolvane.Error) as unordered:
        tolvane.crop(kinds["24_bit"], (5, 0, 5, 1))
    assert str(unordered.value) == "(x1,y1) has to be lower than (x2,y2)"
    with pytest.raises(tolvane.Error) as header:
        tolvane.read_header(b"BM" + bytes(100))
    assert str(header.value) == "Unsupported BMP header"
    for status in tolvane.Status:
        assert str(status)  # every status has its line
    assert str(tolvane.Status.SAME_FILE) == "Input and output are the same file"


def test_what_is_no_box_or_no_source_is_refused_before_anything_is_read(kinds, tmp_path):
    with pytest.raises(TypeError):
        tolvane.crop(kinds["24_bit"], (0, 0, 1.5, 4))
    with pytest.raises(TypeError):
        tolvane.crop(kinds["24_bit"], (0, 0, 4))
    with pytest.raises(TypeError):
        tolvane.crop(kinds["24_bit"], "0 0 4 4")
    with pytest.raises(OverflowError):
        tolvane.crop(kinds["24_bit"], (0, 0, 2**31, 4))
    with pytest.raises(TypeError):
        tolvane.crop(12, (0, 0, 4, 4))
    with pytest.raises(ValueError):
        tolvane.crop_many(kinds["24_bit"], [(0, 0, 4, 4)], [tmp_path / "a.bmp", tmp_path / "b.bmp"])
    assert not (tmp_path / "a.bmp").exists()
    assert tolvane.crop_many(kinds["24_bit"], []) == []


def test_a_failed_window_is_told_after_the_pass_and_the_others_are_written(kinds, tmp_path):
    path = kinds["8_bit"]
    outputs = [tmp_path / "a.bmp", tmp_path / "no_folder" / "b.bmp", tmp_path / "c.bmp", path]
    with pytest.raises(tolvane.Error) as failed:
        tolvane.crop_many(path, [(0, 0, 4, 4)] * 4, outputs)
    error = failed.value
    assert [f.index for f in error.failures] == [1, 3]
    assert error.failures[0].status == tolvane.Status.ERROR_OPENING_FILE
    assert error.failures[0].reason == "No such file or directory"
    assert error.failures[1].status == tolvane.Status.SAME_FILE
    assert str(error) == ("2 of 4 windows failed: window 1: Error opening file: No such file or "
                          "directory; window 3: Input and output are the same file")
    assert (tmp_path / "a.bmp").exists() and (tmp_path / "c.bmp").exists()
    # A failure of the input is every window's, and told once.
    with pytest.raises(tolvane.Error) as every:
        tolvane.crop_many(b"nothing", [(0, 0, 1, 1)] * 3)
    assert str(every.value) == "Error reading file"
    assert len(every.value.failures) == 3


class Breaks(Exception):
    pass


def test_an_exception_of_a_source_ends_the_crop_and_one_of_an_output_its_window(kinds, tmp_path):
    data = kinds["24_bit"].read_bytes()

    class BreakingSource(Stream):
        def readinto(self, buffer):
            if self.at > 60:
                raise Breaks("the source broke")
            return super().readinto(buffer)

    class BreakingSink:
        def write(self, data):
            raise Breaks("the sink broke")

    with pytest.raises(Breaks, match="the source broke"):
        tolvane.crop_many(BreakingSource(data), BOXES, [tmp_path / f"{i}.bmp" for i in range(6)])
    # An output's own exception fails that window alone, and is kept for it.
    with pytest.raises(tolvane.Error) as failed:
        tolvane.crop_many(data, BOXES[:2], [BreakingSink(), tmp_path / "fine.bmp"])
    assert [f.index for f in failed.value.failures] == [0]
    assert isinstance(failed.value.failures[0].exception, Breaks)
    assert failed.value.failures[0].status == tolvane.Status.ERROR_WRITING_FILE
    assert (tmp_path / "fine.bmp").read_bytes() == tolvane.crop(data, BOXES[1])
    # And the package is whole after it.
    assert tolvane.crop(data, (0, 0, 4, 4)) == tolvane.crop(kinds["24_bit"], (0, 0, 4, 4))


def test_threads_crop_at_once(kinds):
    data = kinds["rle8"].read_bytes()
    expected = tolvane.crop_many(data, BOXES)
    results = []

    def work():
        results.append(all(tolvane.crop_many(data, BOXES) == expected for _ in range(50)))

    threads = [threading.Thread(target=work) for _ in range(4)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert results == [True] * 4


def test_pillow_opens_what_it_gives(kinds):
    image_module = pytest.importorskip("PIL.Image")
    for name in ("1_bit", "8_bit", "24_bit_top_down", "rle4_top_down", "32_bit"):
        window = tolvane.crop(kinds[name], (2, 3, 9, 11))
        with image_module.open(io.BytesIO(window)) as image:
            assert image.size == (7, 8), name
            image.load()


def test_the_version_is_the_librarys():
    assert tolvane.__version__.count(".") == 2
    with open(os.path.join(os.path.dirname(__file__), "..", "..", "include", "tolvane",
                           "tolvane.h")) as header:
        assert f'#define TOLVANE_VERSION "{tolvane.__version__}"' in header.read()

#!/usr/bin/env python3
"""tolvane against BMP Suite: files that nobody here wrote, read back by decoders that nobody
here wrote. Each decoder's reading of a cropped file is compared with its own reading of the
input, so a misreading of the format shared by the tool and its tests cannot pass unseen.

    corpus_test.py [--emulator PROGRAM] TOLVANE CORPUS_DIR [unittest arguments, e.g. a class]

With --emulator, the tool runs through it: wine64, for a tolvane.exe cross-built for Windows.

Exits with 77, which CTest counts as skipped, when CORPUS_DIR is absent or every test skipped.
"""

import os
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest
import warnings
from concurrent.futures import ThreadPoolExecutor

try:
    from PIL import Image

    Image.MAX_IMAGE_PIXELS = None  # the corpus is small; a bomb check only gets in the way
except ImportError:
    Image = None

TOLVANE = []  # the command that runs the tool: its path, after an emulator if there is one
CORPUS = ""

REFUSED = {
    "Unsupported BMP compression": ["q/rgb24jpeg", "q/rgb24png", "q/pal1huffmsb"],
    "Unsupported BMP bit depth": ["b/badbitcount"],
    "Invalid BMP dimensions": ["b/badwidth"],
    "Not a BMP file": ["x/ba-bm"],
}
# Their headers promise more rows than the files hold.
READ_ERRORS = ["b/reallybig", "b/shortfile"]
PROFILES = {"q/rgb24prof": "embedded", "q/rgb24prof2": "embedded", "q/rgb24lprof": "linked"}
EXPECTED_CROPPED = {"g": 27, "q": 40, "b": 16}
# RLE files with an uncompressed twin: the same image, index for index.
TWINS = {"g/pal8rle": "g/pal8", "g/pal4rle": "g/pal4"}
# Files a decoder reads inconsistently, whatever the crop does.
BAD_RLE = ["b/badrle", "b/badrlebis", "b/badrleter", "b/badrle4", "b/badrle4bis", "b/badrle4ter"]
DECODER_QUIRKS = {
    # It takes an alpha mask from the 4 bytes after a 52-byte info header, which are the first
    # pixel, so the same header reads differently above other pixels.
    ("ImageMagick", "q/rgb32h52"): "takes the first pixel for an alpha mask",
    **{("ImageMagick", name): "wraps pixels past a row's end into the next row"
       for name in BAD_RLE},
    # A core header cannot say how many colours it has: both read 256 from this one, whose
    # table holds 252, and so take bytes of the rows, which a crop changes, for 4 colours.
    ("ImageMagick", "q/pal8os2sp"): "reads colours from the rows",
    ("Pillow", "q/pal8os2sp"): "reads colours from the rows",
    # Pillow 9.4 (Debian 12) reads RLE4 and the delta codes of RLE8 otherwise than
    # ImageMagick and than the uncompressed twins.
    **{("Pillow", name): "misreads RLE4" for name in
       ["g/pal4rle", "q/pal4rlecut", "q/pal4rletrns", "b/badrle4", "b/badrle4bis", "b/badrle4ter"]},
    **{("Pillow", name): "misreads RLE8 deltas" for name in
       ["q/pal8rlecut", "q/pal8rletrns", "b/badrle", "b/badrlebis", "b/badrleter"]},
}


def corpus_files(folders="gqbx"):
    names = []
    for folder in folders:
        for entry in sorted(os.listdir(os.path.join(CORPUS, folder))):
            if entry.endswith(".bmp"):
                names.append(folder + "/" + entry[:-4])
    return names


def refused_files():
    return {name: message for message, names in REFUSED.items() for name in names}


def cropped_files():
    refused = refused_files()
    return [n for n in corpus_files("gqb") if n not in refused and n not in READ_ERRORS]


def path_of(name):
    return os.path.join(CORPUS, name + ".bmp")


class Layout:
    """Where a file's rows lie, from its header, read here from the format alone: a 12-byte
    OS/2 1.x header, short OS/2 2.x headers whose missing fields count as 0, and the rest."""

    def __init__(self, data):
        self.off_bits, self.info_size = struct.unpack_from("<II", data, 10)
        if self.info_size == 12:
            width, height, _, self.bit_count = struct.unpack_from("<HHHH", data, 18)
            compression = 0
        else:
            width, height, _, self.bit_count = struct.unpack_from("<iiHH", data, 18)
            compression = struct.unpack_from("<I", data, 30)[0] if self.info_size >= 20 else 0
        self.width, self.height, self.top_down = width, abs(height), height < 0
        self.stride = (width * self.bit_count + 31) // 32 * 4
        os2 = self.info_size == 64 or 16 <= self.info_size < 40
        self.rle = {(1, 8): 8, (2, 4): 4}.get((compression, self.bit_count))
        if os2 and (compression, self.bit_count) == (4, 24):
            self.rle = 24

    def row(self, data, y):
        stored = y if self.top_down else self.height - 1 - y
        start = self.off_bits + stored * self.stride
        return data[start:start + self.stride]


def decode_rle(data, layout):
    """The plain rows of an RLE8, RLE4 or RLE24 stream, by image row, and the offset where
    its last code ends. Pixels past a row's end are dropped; decoding ends at end of bitmap or
    past the last row."""
    rows = [bytearray(layout.stride) for _ in range(layout.height)]
    bits, at, row, x = layout.rle, layout.off_bits, 0, 0

    def put(value):
        if x < layout.width:
            target = rows[row if layout.top_down else layout.height - 1 - row]
            if bits == 24:
                target[3 * x:3 * x + 3] = value
            elif bits == 8:
                target[x] = value
            else:
                target[x // 2] |= value << 4 if x % 2 == 0 else value

    while row < layout.height:
        count, code = data[at], data[at + 1]
        if count:
            for i in range(count):
                put(data[at + 1:at + 4] if bits == 24 else
                    code if bits == 8 else (code >> 4 if i % 2 == 0 else code & 15))
                x += 1
            at += 4 if bits == 24 else 2
        elif code == 0:
            row, x, at = row + 1, 0, at + 2
        elif code == 1:
            return rows, at + 2
        elif code == 2:
            x, row, at = x + data[at + 2], row + data[at + 3], at + 4
        else:
            size = {8: code, 4: (code + 1) // 2, 24: 3 * code}[bits]
            for i in range(code):
                p = at + 2
                put(data[p + 3 * i:p + 3 * i + 3] if bits == 24 else data[p + i] if bits == 8
                    else (data[p + i // 2] >> 4 if i % 2 == 0 else data[p + i // 2] & 15))
                x += 1
            at += 2 + (size + 1) // 2 * 2
    return rows, at


def image_rows(data):
    """The file's plain rows by image row, y = 0 the top one, read or decoded."""
    layout = Layout(data)
    if layout.rle:
        return decode_rle(data, layout)[0]
    return [layout.row(data, y) for y in range(layout.height)]


def windows(width, height):
    """Windows of every kind, for an image of this size; x1 of "inside" is odd."""
    w, h = width, height
    return {
        "inside": (w // 4 | 1, h // 4, 3 * w // 4, 3 * h // 4),
        "whole": (0, 0, w, h),
        "touching_left": (0, h // 4, w // 2, 3 * h // 4),
        "touching_right": (w // 2, h // 4, w, 3 * h // 4),
        "touching_top": (w // 4, 0, 3 * w // 4, h // 2),
        "touching_bottom": (w // 4, h // 2, 3 * w // 4, h),
        "beyond_left": (-7, h // 4, w // 2, 3 * h // 4),
        "beyond_right": (w // 2, h // 4, w + 7, 3 * h // 4),
        "beyond_top": (w // 4, -5, 3 * w // 4, h // 2),
        "beyond_bottom": (w // 4, h // 2, 3 * w // 4, h + 5),
        "beyond_every_edge": (-3, -3, w + 3, h + 3),
        "one_pixel": (w // 2, h // 2, w // 2 + 1, h // 2 + 1),
        "wholly_outside": (w + 3, -9, w + 12, -2),
    }


def run_tolvane(source, target, window):
    args = TOLVANE + [source, target] + [str(v) for v in window]
    run = subprocess.run(args, capture_output=True, timeout=60)
    # The tool writes nothing to standard error; a sanitizer's report would land there.
    if run.stderr:
        raise AssertionError(f"{source} {window}: {run.stderr.decode(errors='replace')}")
    return run


def zeroed_rows(data):
    """The file with every bit of its rows zero: what a pixel beyond the image must read as."""
    layout = Layout(data)
    end = min(len(data), layout.off_bits + layout.height * layout.stride)
    return data[:layout.off_bits] + bytes(end - layout.off_bits) + data[end:]


class Decoded:
    """A decoder's pixels of one file, pixel (x, y) at index y * width + x."""

    def __init__(self, width, height, pixels, palette=None):
        self.width, self.height, self.pixels, self.palette = width, height, pixels, palette

    def at(self, x, y):
        return self.pixels[y * self.width + x]


def read_with_pillow(path):
    try:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            with Image.open(path) as image:
                image.load()
                palette = image.getpalette() if image.mode == "P" else None
                return Decoded(image.width, image.height, list(image.getdata()), palette)
    except Exception:  # noqa: BLE001 - any failure means this decoder cannot read the file
        return None


def read_with_imagemagick(path):
    info = subprocess.run(["identify", "-format", "%w %h", path + "[0]"], capture_output=True)
    raw = subprocess.run(["convert", path + "[0]", "-depth", "16", "rgba:-"], capture_output=True)
    if info.returncode != 0 or raw.returncode != 0:
        return None
    width, height = (int(v) for v in info.stdout.split())
    data = raw.stdout
    if len(data) != width * height * 8:
        return None
    pixels = [data[i:i + 8] for i in range(0, len(data), 8)]
    return Decoded(width, height, pixels)


class Cropper:
    """Crops corpus files into a temporary folder, once per file and window."""

    def __init__(self, folder):
        self.folder = folder

    def crop(self, name, window_name, window):
        target = os.path.join(self.folder, name.replace("/", "_") + "-" + window_name + ".bmp")
        if not os.path.exists(target):
            run = run_tolvane(path_of(name), target, window)
            if run.returncode != 0:
                raise AssertionError(f"{name} {window_name}: {run.stdout.decode()}")
        return target


def all_zero(value):
    return value == 0 if isinstance(value, int) else not any(value)


def compare_decoded(decoded_in, decoded_out, zero, window):
    """Faults of one decoder's output against its own reading of the input. A pixel beyond the
    image must read as the decoder reads a pixel of zero bits (zero), or as all channels zero:
    a decoder that guesses from the pixels whether a 4th byte is alpha may read zero bits as
    transparent black beside other pixels and as opaque black in a file of zeros."""
    x1, y1, x2, y2 = window
    if (decoded_out.width, decoded_out.height) != (x2 - x1, y2 - y1):
        return [f"size {decoded_out.width}x{decoded_out.height}"]
    if decoded_in.palette != decoded_out.palette:
        return ["palette differs"]
    faults = []
    for y in range(y2 - y1):
        for x in range(x2 - x1):
            ix, iy = x1 + x, y1 + y
            inside = 0 <= ix < decoded_in.width and 0 <= iy < decoded_in.height
            got = decoded_out.at(x, y)
            if inside:
                fault = got != decoded_in.at(ix, iy)
            else:
                fault = got != zero and not all_zero(got)
            if fault:
                expected = decoded_in.at(ix, iy) if inside else zero
                faults.append(f"pixel {x},{y}: {got!r} for {expected!r}")
                if len(faults) >= 3:
                    return faults
    return faults


class CroppedFiles(unittest.TestCase):
    """Every file a crop can cut, in every kind of window."""

    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.mkdtemp(prefix="tolvane-corpus-")
        cls.cropper = Cropper(cls.folder)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.folder, ignore_errors=True)

    def cases(self):
        for name in cropped_files():
            with open(path_of(name), "rb") as f:
                data = f.read()
            layout = Layout(data)
            for window_name, window in windows(layout.width, layout.height).items():
                yield name, data, window_name, window

    def test_the_corpus_holds_the_files_expected(self):
        counts = {folder: 0 for folder in EXPECTED_CROPPED}
        for name in cropped_files():
            counts[name[0]] += 1
        self.assertEqual(counts, EXPECTED_CROPPED)

    def test_rows_bit_for_bit(self):
        """Read here from the format: the only check for files no decoder below can read."""
        for name, data, window_name, window in self.cases():
            with self.subTest(file=name, window=window_name):
                with open(self.cropper.crop(name, window_name, window), "rb") as f:
                    out = f.read()
                self.check_rows(data, out, window)

    def test_rle_files_crop_to_their_uncompressed_twins(self):
        """g/pal8rle and g/pal4rle hold the images of g/pal8 and g/pal4, index for index, so
        their crops are each other's, row for row."""
        for name, twin in TWINS.items():
            for window_name, window in windows(127, 64).items():
                with self.subTest(file=name, window=window_name):
                    with open(self.cropper.crop(name, window_name, window), "rb") as f:
                        out = f.read()
                    with open(self.cropper.crop(twin, window_name, window), "rb") as f:
                        twin_out = f.read()
                    self.assertEqual(image_rows(out), image_rows(twin_out))

    def test_rle24_stream_ends_where_its_pixel_data_does(self):
        """Neither decoder reads RLE24, so the rows of q/rgb24rle24 are checked only against the
        decoder here; that it reads the stream to an end of bitmap exactly at the end of the
        pixel data shows that it read each code as the writer meant it."""
        with open(path_of("q/rgb24rle24"), "rb") as f:
            data = f.read()
        layout = Layout(data)
        _, end = decode_rle(data, layout)
        self.assertEqual(data[end - 2:end], b"\0\1")
        self.assertEqual(end, layout.off_bits + struct.unpack_from("<I", data, 34)[0])

    def check_rows(self, data, out, window):
        x1, y1, x2, y2 = window
        inp, got = Layout(data), Layout(out)
        in_rows = image_rows(data)
        self.assertEqual(len(out), struct.unpack_from("<I", out, 2)[0], "length is not bfSize")
        self.assertEqual((got.width, got.height, got.top_down), (x2 - x1, y2 - y1, inp.top_down))
        bits = inp.bit_count
        for y in range(y2 - y1):
            row = int.from_bytes(got.row(out, y), "big")
            expected = 0
            if 0 <= y1 + y < inp.height:
                source = int.from_bytes(in_rows[y1 + y], "big")
                for x in range(max(x1, 0), min(x2, inp.width)):
                    value = source >> (inp.stride * 8 - (x + 1) * bits) & ((1 << bits) - 1)
                    expected |= value << (got.stride * 8 - (x - x1 + 1) * bits)
            self.assertEqual(row, expected, f"row {y}")

    def check_decoder(self, decoder, decoder_name):
        unreadable, tasks, quirks = [], [], []
        inputs = {}
        for name in cropped_files():
            if (decoder_name, name) in DECODER_QUIRKS:
                quirks.append(f"{name} ({DECODER_QUIRKS[decoder_name, name]})")
                continue
            decoded_in = decoder(path_of(name))
            if decoded_in is None:
                unreadable.append(name)
                continue
            with open(path_of(name), "rb") as f:
                data = f.read()
            zero_path = os.path.join(self.folder, name.replace("/", "_") + "-zero.bmp")
            with open(zero_path, "wb") as f:
                f.write(zeroed_rows(data))
            zero = decoder(zero_path)
            inputs[name] = (decoded_in, zero.at(0, 0) if zero else None)
        for name, data, window_name, window in self.cases():
            if name in inputs:
                tasks.append((name, window_name, window))

        def decode(task):
            name, window_name, window = task
            return decoder(self.cropper.crop(name, window_name, window))

        with ThreadPoolExecutor(max_workers=4) as pool:
            outputs = list(pool.map(decode, tasks))
        for (name, window_name, window), decoded_out in zip(tasks, outputs):
            with self.subTest(decoder=decoder_name, file=name, window=window_name):
                self.assertIsNotNone(decoded_out, "cannot read the output")
                decoded_in, zero = inputs[name]
                self.assertEqual(compare_decoded(decoded_in, decoded_out, zero, window), [])
        print(f"\n{decoder_name} compared {len(inputs)} files in {len(tasks)} crops; "
              f"cannot read {len(unreadable)} inputs, skipped for them: {', '.join(unreadable)}; "
              f"skipped for its quirks: {', '.join(quirks) or 'none'}")

    def test_pillow_reads_the_window_of_the_input(self):
        if Image is None:
            self.skipTest("Pillow is not installed (Debian's python3-pil)")
        self.check_decoder(read_with_pillow, "Pillow")

    def test_imagemagick_reads_the_window_of_the_input(self):
        if shutil.which("convert") is None or shutil.which("identify") is None:
            self.skipTest("ImageMagick is not installed (Debian's imagemagick)")
        self.check_decoder(read_with_imagemagick, "ImageMagick")


class RefusedFiles(unittest.TestCase):
    """Files the crop cannot cut: the exact lines, exit status 1, and no output file."""

    def test_refusals_come_before_the_output(self):
        with tempfile.TemporaryDirectory(prefix="tolvane-corpus-") as folder:
            for name, message in refused_files().items():
                with self.subTest(file=name):
                    target = os.path.join(folder, "out.bmp")
                    run = run_tolvane(path_of(name), target, (0, 0, 16, 16))
                    self.assertEqual(run.stdout.decode(),
                                     f"Reading {path_of(name)} ...\n{message}\n")
                    self.assertEqual(run.returncode, 1)
                    self.assertFalse(os.path.exists(target))

    def test_files_shorter_than_their_rows_fail_after_the_output_is_opened(self):
        with tempfile.TemporaryDirectory(prefix="tolvane-corpus-") as folder:
            for name in READ_ERRORS:
                with self.subTest(file=name):
                    target = os.path.join(folder, name.replace("/", "_") + ".bmp")
                    run = run_tolvane(path_of(name), target, (0, 0, 16, 16))
                    self.assertEqual(run.stdout.decode(),
                                     f"Reading {path_of(name)} ...\nWriting {target} ...\n"
                                     "Error reading file\n")
                    self.assertEqual(run.returncode, 1)

    def test_no_file_crashes_or_hangs_the_tool(self):
        """Every corpus file, in every kind of window: a clean success or a clean failure."""
        with tempfile.TemporaryDirectory(prefix="tolvane-corpus-") as folder:
            target = os.path.join(folder, "out.bmp")
            for name in corpus_files():
                for window_name, window in windows(127, 64).items():
                    with self.subTest(file=name, window=window_name):
                        run = run_tolvane(path_of(name), target, window)
                        self.assertIn(run.returncode, (0, 1), run.stderr.decode())
                        self.assertEqual(run.stderr, b"")
                        if run.returncode == 0:
                            with open(target, "rb") as f:
                                out = f.read()
                            self.assertEqual(len(out), struct.unpack_from("<I", out, 2)[0])


def profile_of(data):
    """The bytes a BITMAPV5HEADER's bV5ProfileData and bV5ProfileSize point to."""
    offset, size = struct.unpack_from("<II", data, 14 + 112)
    return data[14 + offset:14 + offset + size]


class ColourProfiles(unittest.TestCase):
    """Profiles after the rows follow the output's rows, and decoders find them there."""

    def test_profiles_survive_the_crop(self):
        with tempfile.TemporaryDirectory(prefix="tolvane-corpus-") as folder:
            for name, kind in PROFILES.items():
                with open(path_of(name), "rb") as f:
                    profile = profile_of(f.read())
                for window in [(10, 5, 60, 40), (-4, -4, 140, 70)]:
                    with self.subTest(file=name, window=window):
                        target = os.path.join(folder, "out.bmp")
                        run = run_tolvane(path_of(name), target, window)
                        self.assertEqual(run.returncode, 0, run.stdout.decode())
                        with open(target, "rb") as f:
                            out = f.read()
                        self.assertGreater(len(profile), 0)
                        self.assertEqual(profile_of(out), profile)
                        self.assertTrue(out.endswith(profile))
                        if kind == "embedded" and shutil.which("convert"):
                            icc = os.path.join(folder, "out.icc")
                            subprocess.run(["convert", target, icc], check=True,
                                           capture_output=True)
                            with open(icc, "rb") as f:
                                self.assertEqual(f.read(), profile)


def main():
    global TOLVANE, CORPUS
    arguments = sys.argv[1:]
    emulator = []
    if arguments[:1] == ["--emulator"]:
        emulator, arguments = [arguments[1]], arguments[2:]
    if len(arguments) < 2:
        sys.exit(__doc__)
    TOLVANE, CORPUS = emulator + [os.path.abspath(arguments[0])], os.path.abspath(arguments[1])
    if not os.path.isdir(CORPUS):
        print(f"skipped: no BMP Suite corpus at {CORPUS}")
        sys.exit(77)
    program = unittest.main(argv=[sys.argv[0]] + arguments[2:], exit=False, verbosity=2)
    result = program.result
    if not result.wasSuccessful():
        sys.exit(1)
    sys.exit(77 if result.testsRun == len(result.skipped) else 0)


if __name__ == "__main__":
    main()

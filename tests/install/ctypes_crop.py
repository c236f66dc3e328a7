"""ctypes_crop.py LIBRARY INPUT OUTPUT: calls the shared library as another language's foreign
function interface does, without the header's macros: the records declared anew, the layout
argument made from their sizes as tolvane.h documents it, and a crop into a path and into a
sink, which must be the same bytes. Exits 0 when they are."""

import ctypes
import sys


class Window(ctypes.Structure):
    _fields_ = [("x1", ctypes.c_int32), ("y1", ctypes.c_int32),
                ("x2", ctypes.c_int32), ("y2", ctypes.c_int32)]


WRITE = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.c_void_p, ctypes.c_size_t)
CLOSE = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.c_int)
READ = ctypes.CFUNCTYPE(ctypes.c_int64, ctypes.c_void_p, ctypes.c_void_p, ctypes.c_size_t)
SKIP = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.c_uint64)
SIZE = ctypes.CFUNCTYPE(ctypes.c_int64, ctypes.c_void_p)
EVENT = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.c_void_p)


class Sink(ctypes.Structure):
    _fields_ = [("user", ctypes.c_void_p), ("write", WRITE), ("close", CLOSE)]


class Output(ctypes.Structure):
    _fields_ = [("window", Window), ("path", ctypes.c_char_p), ("sink", Sink),
                ("flags", ctypes.c_uint), ("status", ctypes.c_int),
                ("system_error", ctypes.c_int), ("descriptor", ctypes.c_ssize_t),
                ("pixels", ctypes.c_void_p), ("pixel_stride", ctypes.c_size_t),
                ("pixel_form", ctypes.c_int), ("background", ctypes.c_uint32)]


class Source(ctypes.Structure):
    _fields_ = [("user", ctypes.c_void_p), ("read", READ), ("skip", SKIP), ("size", SIZE)]


class Options(ctypes.Structure):
    _fields_ = [("on_event", EVENT), ("user", ctypes.c_void_p), ("open_files", ctypes.c_size_t)]


class Image(ctypes.Structure):
    _fields_ = [("width", ctypes.c_int32), ("height", ctypes.c_int32), ("top_down", ctypes.c_int),
                ("bit_count", ctypes.c_int), ("compression", ctypes.c_uint32),
                ("colors", ctypes.c_uint32), ("x_pixels_per_meter", ctypes.c_int32),
                ("y_pixels_per_meter", ctypes.c_int32), ("row_bytes", ctypes.c_uint32),
                ("header_size", ctypes.c_uint32), ("pixel_offset", ctypes.c_uint32),
                ("stated_size", ctypes.c_uint64)]


class Event(ctypes.Structure):
    _fields_ = [("kind", ctypes.c_int), ("output", ctypes.c_size_t),
                ("bytes_read", ctypes.c_uint64), ("outputs_done", ctypes.c_size_t),
                ("input_size", ctypes.c_int64)]


LAYOUT = (ctypes.sizeof(Output) | ctypes.sizeof(Source) << 12 | ctypes.sizeof(Options) << 24
          | ctypes.sizeof(Image) << 36 | ctypes.sizeof(Event) << 48)


def main(library_path, input_path, output_path):
    library = ctypes.CDLL(library_path)
    library.tolvane_crop_file_.argtypes = [ctypes.c_uint64, ctypes.c_char_p,
                                           ctypes.POINTER(Output), ctypes.c_size_t,
                                           ctypes.POINTER(Options)]
    library.tolvane_status_text.restype = ctypes.c_char_p
    library.tolvane_read_header_memory_.argtypes = [ctypes.c_uint64, ctypes.c_char_p,
                                                    ctypes.c_size_t, ctypes.POINTER(Image)]
    data = open(input_path, "rb").read()
    image = Image()
    status = library.tolvane_read_header_memory_(LAYOUT, data, len(data), ctypes.byref(image))
    if status != 0 or image.width <= 0:
        sys.exit(f"read_header_memory: {library.tolvane_status_text(status)}")

    gathered = bytearray()

    def write(_user, bytes_, count):
        gathered.extend(ctypes.string_at(bytes_, count))
        return 0

    write_callback = WRITE(write)
    outputs = (Output * 2)()
    for output in outputs:
        output.window = Window(1, 2, image.width - 1, image.height - 2)
    outputs[0].path = output_path.encode()
    outputs[1].sink.write = write_callback
    status = library.tolvane_crop_file_(LAYOUT, input_path.encode(), outputs, 2, None)
    if status != 0:
        sys.exit(f"crop_file: {library.tolvane_status_text(status)}")
    if open(output_path, "rb").read() != bytes(gathered):
        sys.exit("the path and the sink got other bytes")
    # The packed layout of another compiler's settings is refused, before any record is read.
    packed = LAYOUT - ctypes.sizeof(Output) + ctypes.sizeof(Output) - 4
    if library.tolvane_crop_file_(packed, input_path.encode(), outputs, 2, None) != 16:
        sys.exit("a layout of packed records was not refused")


if __name__ == "__main__":
    main(*sys.argv[1:4])

// The tolvane package's native part: the library's one-pass crop and its header reading, with
// sources and outputs that are Python objects. The Python layer (__init__.py) tells which kind
// each source and output is, checks the boxes, and turns failures into tolvane.Error.
//
// The crop runs with the GIL released. A callback into a Python object (a file object's read,
// seek or write, or making the bytes that an output returns) takes it again for its own time,
// on the thread that called the crop, which is the one the library calls back on. The first
// exception a Python callback raises is kept, fails that callback's side, stops the crop at its
// next step, and is raised again once the crop has returned.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#ifdef _WIN32
#include <windows.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "tolvane/tolvane.h"

namespace {

// One call into the library: the thread state while the GIL is released, and the exception
// that a callback raised, if one did.
struct Call {
  PyThreadState* released = nullptr;
  bool raised = false;
#if PY_VERSION_HEX >= 0x030C0000
  PyObject* exception = nullptr;
#else
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* traceback = nullptr;
#endif

  // Under the GIL: keeps the exception being raised, the first one only.
  void keep_exception() {
    if (raised) {
      PyErr_Clear();
      return;
    }
    raised = true;
#if PY_VERSION_HEX >= 0x030C0000
    exception = PyErr_GetRaisedException();
#else
    PyErr_Fetch(&type, &value, &traceback);
#endif
  }

  // Under the GIL, after the crop: raises the kept exception again; false when there is none.
  bool raise_kept() {
    if (!raised) return false;
#if PY_VERSION_HEX >= 0x030C0000
    PyErr_SetRaisedException(exception);
#else
    PyErr_Restore(type, value, traceback);
#endif
    raised = false;
    return true;
  }
};

// Holds the GIL for a callback's own time.
class WithGil {
 public:
  explicit WithGil(Call& call) : call_(call) { PyEval_RestoreThread(call_.released); }
  ~WithGil() { call_.released = PyEval_SaveThread(); }
  WithGil(const WithGil&) = delete;
  WithGil& operator=(const WithGil&) = delete;

 private:
  Call& call_;
};

// Releases the GIL for the library's time, and takes it back at the end of the scope.
class WithoutGil {
 public:
  explicit WithoutGil(Call& call) : call_(call) { call_.released = PyEval_SaveThread(); }
  ~WithoutGil() { PyEval_RestoreThread(call_.released); }
  WithoutGil(const WithoutGil&) = delete;
  WithoutGil& operator=(const WithoutGil&) = delete;

 private:
  Call& call_;
};

// A reference that is given back when it goes.
struct Reference {
  PyObject* object = nullptr;
  Reference() = default;
  explicit Reference(PyObject* owned) : object(owned) {}
  ~Reference() { Py_XDECREF(object); }
  Reference(const Reference&) = delete;
  Reference& operator=(const Reference&) = delete;
  Reference(Reference&& other) noexcept : object(other.object) { other.object = nullptr; }
  explicit operator bool() const { return object != nullptr; }
};

// The bound method `name` of the object, or nothing.
PyObject* method(PyObject* object, const char* name) {
  if (!PyObject_HasAttrString(object, name)) return nullptr;
  return PyObject_GetAttrString(object, name);
}

// A Python int as a 64-bit count, or -1 with the exception set.
std::int64_t count_of(PyObject* number) {
  if (number == Py_None) {
    PyErr_SetString(PyExc_BlockingIOError, "the file object has no bytes at hand");
    return -1;
  }
  const long long value = PyLong_AsLongLong(number);
  if (value == -1 && PyErr_Occurred()) return -1;
  if (value < 0) {
    PyErr_SetString(PyExc_ValueError, "the file object gave a negative count");
    return -1;
  }
  return value;
}

// Gives back a view of the crop's own memory, which a file object must not keep: a view that
// it kept cannot be released, and that is its failure.
void release_view(Call& call, Reference& view) {
  if (!view) return;
  Reference released(PyObject_CallMethod(view.object, "release", nullptr));
  if (!released) call.keep_exception();
}

// --- A binary file object as a source ---

struct FileSource {
  Call* call;
  Reference read_into;  // readinto1 or readinto, which fill the crop's own buffer
  Reference read;       // or read1 or read, which give bytes
  Reference seek;       // where seekable() says so
  Reference tell;
  std::int64_t start = 0;  // where the source began in the file
};

std::int64_t read_file_object(void* user, void* bytes, std::size_t count) {
  auto& source = *static_cast<FileSource*>(user);
  WithGil gil(*source.call);
  if (source.call->raised) return -1;
  const auto asked = static_cast<Py_ssize_t>(std::min<std::size_t>(count, PY_SSIZE_T_MAX));
  std::int64_t moved = -1;
  if (source.read_into) {
    Reference view(PyMemoryView_FromMemory(static_cast<char*>(bytes), asked, PyBUF_WRITE));
    Reference result(view ? PyObject_CallOneArg(source.read_into.object, view.object) : nullptr);
    moved = result ? count_of(result.object) : -1;
    if (moved < 0) source.call->keep_exception();
    release_view(*source.call, view);
  } else {
    Reference result(PyObject_CallFunction(source.read.object, "n", asked));
    Py_buffer given{};
    if (result && PyObject_GetBuffer(result.object, &given, PyBUF_SIMPLE) == 0) {
      // More than was asked for is the source's failure, which the crop sees in the count.
      std::memcpy(bytes, given.buf, static_cast<std::size_t>(std::min(given.len, asked)));
      moved = given.len;
      PyBuffer_Release(&given);
    }
    if (moved < 0) source.call->keep_exception();
  }
  return source.call->raised ? -1 : moved;
}

int skip_file_object(void* user, std::uint64_t count) {
  auto& source = *static_cast<FileSource*>(user);
  WithGil gil(*source.call);
  if (source.call->raised) return -1;
  Reference result(
      PyObject_CallFunction(source.seek.object, "Li", static_cast<long long>(count), 1));
  if (!result) {
    source.call->keep_exception();
    return -1;
  }
  return 0;
}

std::int64_t size_of_file_object(void* user) {
  auto& source = *static_cast<FileSource*>(user);
  WithGil gil(*source.call);
  if (source.call->raised) return -1;
  Reference here(PyObject_CallNoArgs(source.tell.object));
  Reference end(here ? PyObject_CallFunction(source.seek.object, "ii", 0, 2) : nullptr);
  Reference back(end ? PyObject_CallFunction(source.seek.object, "Oi", here.object, 0) : nullptr);
  const std::int64_t end_offset = back ? count_of(end.object) : -1;
  if (end_offset < 0 || PyErr_Occurred()) {
    source.call->keep_exception();
    return -1;
  }
  return std::max<std::int64_t>(end_offset - source.start, 0);
}

// Sets the source up for the object; false with an exception set.
bool make_file_source(PyObject* object, bool seekable, Call& call, FileSource& file,
                      tolvane_source& source) {
  file.call = &call;
  for (const char* name : {"readinto1", "readinto"}) {
    if ((file.read_into.object = method(object, name)) != nullptr) break;
  }
  if (!file.read_into) {
    for (const char* name : {"read1", "read"}) {
      if ((file.read.object = method(object, name)) != nullptr) break;
    }
  }
  if (!file.read_into && !file.read) {
    PyErr_SetString(PyExc_TypeError, "the source has neither readinto nor read");
    return false;
  }
  source = {.user = &file, .read = read_file_object, .skip = nullptr, .size = nullptr};
  if (seekable) {
    file.seek.object = method(object, "seek");
    file.tell.object = method(object, "tell");
    if (!file.seek || !file.tell) {
      PyErr_SetString(PyExc_TypeError, "a seekable source needs seek and tell");
      return false;
    }
    Reference start(PyObject_CallNoArgs(file.tell.object));
    if (!start || (file.start = count_of(start.object)) < 0) return false;
    source.skip = skip_file_object;
    source.size = size_of_file_object;
  }
  return true;
}

// --- Outputs that return bytes, or go to a binary file object ---

// The output's BMP file, gathered into one bytes object that is sized at once from the bfSize
// its header states, and trimmed at the end: the bytes are made once, with no copy.
struct BytesSink {
  Call* call;
  PyObject* bytes = nullptr;
  std::size_t used = 0;
  std::size_t capacity = 0;
};

std::size_t stated_file_size(const void* header, std::size_t count) {
  const auto* b = static_cast<const unsigned char*>(header);
  if (count < 6 || b[0] != 'B' || b[1] != 'M') return 0;
  return std::size_t{b[2]} | std::size_t{b[3]} << 8 | std::size_t{b[4]} << 16 |
         std::size_t{b[5]} << 24;
}

int write_bytes(void* user, const void* bytes, std::size_t count) {
  auto& sink = *static_cast<BytesSink*>(user);
  if (sink.used + count > sink.capacity) {
    std::size_t wanted = std::max(sink.used + count, sink.capacity * 2);
    if (sink.bytes == nullptr) wanted = std::max(sink.used + count, stated_file_size(bytes, count));
    if (wanted > static_cast<std::size_t>(PY_SSIZE_T_MAX)) return -1;
    WithGil gil(*sink.call);
    if (sink.bytes == nullptr) {
      sink.bytes = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(wanted));
    } else if (_PyBytes_Resize(&sink.bytes, static_cast<Py_ssize_t>(wanted)) != 0) {
      sink.bytes = nullptr;  // which the failed resize has freed
    }
    if (sink.bytes == nullptr) {
      sink.call->keep_exception();
      return -1;
    }
    sink.capacity = wanted;
  }
  std::memcpy(PyBytes_AS_STRING(sink.bytes) + sink.used, bytes, count);
  sink.used += count;
  return 0;
}

struct FileSink {
  Call* call;
  Reference write;
};

int write_file_object(void* user, const void* bytes, std::size_t count) {
  auto& sink = *static_cast<FileSink*>(user);
  WithGil gil(*sink.call);
  if (sink.call->raised) return -1;
  // A raw file may take fewer bytes than it is given; a buffered one takes them all.
  for (std::size_t done = 0; done < count;) {
    Reference view(
        PyMemoryView_FromMemory(const_cast<char*>(static_cast<const char*>(bytes)) + done,
                                static_cast<Py_ssize_t>(count - done), PyBUF_READ));
    Reference result(view ? PyObject_CallOneArg(sink.write.object, view.object) : nullptr);
    const std::int64_t moved = result ? count_of(result.object) : -1;
    if (moved == 0) PyErr_SetString(PyExc_OSError, "the file object took no bytes");
    if (moved <= 0) sink.call->keep_exception();
    release_view(*sink.call, view);
    if (sink.call->raised) return -1;
    done += static_cast<std::size_t>(moved);
  }
  return 0;
}

// Stops the crop at its next step once a callback has raised.
int stop_when_raised(void* user, const tolvane_event*) {
  return static_cast<Call*>(user)->raised ? 1 : 0;
}

// --- What Python calls ---

// The bytes of a path, which the Python layer gives as os.fsencode made them; null, with
// TypeError set, for anything else.
const char* path_of(PyObject* object, const char* what) {
  if (!PyBytes_Check(object)) {
    PyErr_Format(PyExc_TypeError, "%s is given as bytes", what);
    return nullptr;
  }
  return PyBytes_AS_STRING(object);
}

// crop(source_kind, source, boxes, outputs) -> (results, failures). source_kind is "path"
// (source the path's bytes), "memory" (anything with the buffer protocol) or "file", with
// "seekable" after it when seek may be used; boxes are 4-tuples of ints, checked; outputs are
// (kind, object) pairs: ("bytes", None), ("path", bytes) or ("file", object). Results are the
// bytes of each "bytes" output that succeeded, else None; failures are (index, status,
// system_error) for each output that failed.
PyObject* crop(PyObject*, PyObject* arguments) {
  const char* kind = nullptr;
  PyObject* source_object = nullptr;
  PyObject* boxes = nullptr;
  PyObject* output_list = nullptr;
  if (!PyArg_ParseTuple(arguments, "sOO!O!", &kind, &source_object, &PyList_Type, &boxes,
                        &PyList_Type, &output_list)) {
    return nullptr;
  }
  const Py_ssize_t count = PyList_GET_SIZE(boxes);
  if (PyList_GET_SIZE(output_list) != count) {
    PyErr_SetString(PyExc_ValueError, "one output is needed for each box");
    return nullptr;
  }
  Call call;
  std::vector<tolvane_output> outputs(static_cast<std::size_t>(count));
  std::vector<BytesSink> byte_sinks(static_cast<std::size_t>(count), BytesSink{&call});
  std::vector<FileSink> file_sinks;
  file_sinks.reserve(static_cast<std::size_t>(count));
  for (Py_ssize_t i = 0; i < count; ++i) {
    tolvane_output& output = outputs[static_cast<std::size_t>(i)];
    tolvane_window& w = output.window;
    const char* output_kind = nullptr;
    PyObject* target = nullptr;
    if (!PyArg_ParseTuple(PyList_GET_ITEM(boxes, i), "iiii", &w.x1, &w.y1, &w.x2, &w.y2) ||
        !PyArg_ParseTuple(PyList_GET_ITEM(output_list, i), "sO", &output_kind, &target)) {
      return nullptr;
    }
    const std::string what = output_kind;
    if (what == "bytes") {
      output.sink = {
          .user = &byte_sinks[static_cast<std::size_t>(i)], .write = write_bytes, .close = nullptr};
    } else if (what == "path") {
      output.path = path_of(target, "a path output");  // the list holds the bytes for the call
      if (output.path == nullptr) return nullptr;
    } else {
      file_sinks.push_back(FileSink{&call, Reference(method(target, "write"))});
      if (!file_sinks.back().write) {
        PyErr_SetString(PyExc_TypeError, "an output file object has no write");
        return nullptr;
      }
      output.sink = {.user = &file_sinks.back(), .write = write_file_object, .close = nullptr};
    }
  }

  const tolvane_options options{.on_event = stop_when_raised, .user = &call, .open_files = 0};
  const std::string source_kind = kind;
  if (source_kind == "path") {
    const char* path = path_of(source_object, "a path source");
    if (path == nullptr) return nullptr;
    WithoutGil released(call);
    // The library's own source of the file, which knows it: an output that names it is
    // refused.
    tolvane_crop_file(path, outputs.data(), outputs.size(), &options);
  } else if (source_kind == "memory") {
    Py_buffer view{};
    if (PyObject_GetBuffer(source_object, &view, PyBUF_SIMPLE) != 0) return nullptr;
    {
      WithoutGil released(call);
      tolvane_crop_memory(view.buf, static_cast<std::size_t>(view.len), outputs.data(),
                          outputs.size(), &options);
    }
    PyBuffer_Release(&view);
  } else {
    FileSource file{};
    tolvane_source source{};
    if (!make_file_source(source_object, source_kind == "seekable file", call, file, source)) {
      return nullptr;
    }
    WithoutGil released(call);
    tolvane_crop_source(&source, outputs.data(), outputs.size(), &options);
  }

  // What the outputs became; bytes that the crop did not finish are dropped. Every output's
  // bytes are taken or given back, whatever fails on the way.
  Reference results(PyList_New(count));
  Reference failures(PyList_New(0));
  bool whole = results && failures;
  for (Py_ssize_t i = 0; i < count; ++i) {
    const tolvane_output& output = outputs[static_cast<std::size_t>(i)];
    BytesSink& sink = byte_sinks[static_cast<std::size_t>(i)];
    Reference result(Py_NewRef(Py_None));
    if (output.status == TOLVANE_OK && output.sink.write == write_bytes) {
      if (sink.bytes == nullptr) sink.bytes = PyBytes_FromStringAndSize(nullptr, 0);
      if (sink.bytes != nullptr && sink.used < sink.capacity &&
          _PyBytes_Resize(&sink.bytes, static_cast<Py_ssize_t>(sink.used)) != 0) {
        sink.bytes = nullptr;
      }
      Py_SETREF(result.object, sink.bytes);
      sink.bytes = nullptr;
    }
    Py_CLEAR(sink.bytes);
    whole = whole && result;
    if (whole) PyList_SET_ITEM(results.object, i, Py_NewRef(result.object));
    if (whole && output.status != TOLVANE_OK) {
      Reference failure(Py_BuildValue("(nii)", i, output.status, output.system_error));
      whole = failure && PyList_Append(failures.object, failure.object) == 0;
    }
  }
  if (call.raise_kept() || !whole) return nullptr;
  return Py_BuildValue("(OO)", results.object, failures.object);
}

// read_header(source_kind, source) -> (status, system_error, width, height, bit_count,
// top_down). A seekable file object is left where it was.
PyObject* read_header(PyObject*, PyObject* arguments) {
  const char* kind = nullptr;
  PyObject* source_object = nullptr;
  if (!PyArg_ParseTuple(arguments, "sO", &kind, &source_object)) return nullptr;
  const std::string source_kind = kind;
  tolvane_image image{};
  int status = TOLVANE_OK;
  int system_error = 0;
  Call call;
  unsigned char header[TOLVANE_HEADER_BYTES];
  std::size_t header_size = 0;
  if (source_kind == "path") {
    const char* path = path_of(source_object, "a path source");
    if (path == nullptr) return nullptr;
    WithoutGil released(call);
    tolvane_source source{};
    status = tolvane_open_file(path, &source);
    if (status == TOLVANE_ERROR_OPENING_FILE) {
#ifdef _WIN32
      system_error = static_cast<int>(GetLastError());
#else
      system_error = errno;
#endif
    }
    if (status == TOLVANE_OK) status = tolvane_read_header(&source, header, &header_size, &image);
    tolvane_close_source(&source);
  } else if (source_kind == "memory") {
    Py_buffer view{};
    if (PyObject_GetBuffer(source_object, &view, PyBUF_SIMPLE) != 0) return nullptr;
    status = tolvane_read_header_memory(view.buf, static_cast<std::size_t>(view.len), &image);
    PyBuffer_Release(&view);
  } else {
    FileSource file{};
    tolvane_source source{};
    const bool seekable = source_kind == "seekable file";
    if (!make_file_source(source_object, seekable, call, file, source)) return nullptr;
    {
      WithoutGil released(call);
      status = tolvane_read_header(&source, header, &header_size, &image);
    }
    if (call.raise_kept()) return nullptr;
    if (seekable) {
      Reference back(
          PyObject_CallFunction(file.seek.object, "Li", static_cast<long long>(file.start), 0));
      if (!back) return nullptr;
    }
  }
  return Py_BuildValue("(iiiiiO)", status, system_error, image.width, image.height, image.bit_count,
                       image.top_down ? Py_True : Py_False);
}

PyObject* status_text(PyObject*, PyObject* arguments) {
  int status = 0;
  if (!PyArg_ParseTuple(arguments, "i", &status)) return nullptr;
  return PyUnicode_FromString(tolvane_status_text(status));
}

PyObject* system_error_text(PyObject*, PyObject* arguments) {
  int error = 0;
  if (!PyArg_ParseTuple(arguments, "i", &error)) return nullptr;
  char text[512];
  tolvane_system_error_text(error, text, sizeof text);
  return PyUnicode_DecodeUTF8(text, static_cast<Py_ssize_t>(std::strlen(text)), "replace");
}

PyObject* version(PyObject*, PyObject*) {
  return PyUnicode_FromString(tolvane_version());
}

PyMethodDef kMethods[] = {
    {"crop", crop, METH_VARARGS, "crop(kind, source, boxes, outputs) -> (results, failures)"},
    {"read_header", read_header, METH_VARARGS,
     "read_header(kind, source) -> (status, system_error, width, height, bit_count, top_down)"},
    {"status_text", status_text, METH_VARARGS, "The tool's text of a status."},
    {"system_error_text", system_error_text, METH_VARARGS, "The system's text of an error."},
    {"version", version, METH_NOARGS, "The library's version."},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef kModule = {
    PyModuleDef_HEAD_INIT,
    "tolvane._tolvane",
    "The tolvane library, for the tolvane package.",
    0,  // no state: the module keeps none
    kMethods,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

PyMODINIT_FUNC PyInit__tolvane(void) {
  return PyModuleDef_Init(&kModule);
}

// The C interface of include/tolvane/tolvane.h, over the engine: the inputs that the library
// opens itself (a file, a buffer in memory), statuses for the engine's message texts, the
// records' layouts, and the boundary that no exception crosses.
#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

#include "crop/byte_source.h"
#include "crop/crop.h"
#include "crop/file_io.h"
#include "tolvane/tolvane.h"

namespace tolvane {
namespace {

// Each status's text, in the order of tolvane_status.
constexpr const char* kStatusTexts[] = {
    "Success",
    "Error opening file",
    "Error reading file",
    "Error writing file",
    "Not a BMP file",
    "Unsupported BMP header",
    "Unsupported BMP compression",
    "Unsupported BMP bit depth",
    "Invalid BMP dimensions",
    "Window too large",
    "Input and output are the same file",
    "Not enough memory",
    "(x1,y1) has to be lower than (x2,y2)",
    "Invalid argument",
    "Another output writes to the same file",
    "Crop stopped",
};
constexpr int kStatusCount = static_cast<int>(std::size(kStatusTexts));

// The status whose text the engine raised; the engine raises no other.
int status_of(const char* failure) {
  if (failure == nullptr) return TOLVANE_OK;
  for (int status = 1; status < kStatusCount; ++status) {
    if (std::strcmp(failure, kStatusTexts[status]) == 0) return status;
  }
  return TOLVANE_INVALID_ARGUMENT;
}

// The layouts of the records that this library reads and writes: so far the first alone.
bool layout_known(int layout) {
  return layout == 1;
}

// A file, read on its descriptor from where the descriptor stood when it was handed over:
// its start is the source's.
struct FileInput {
  int fd;
  bool owned;  // opened here, and closed with the source
  std::int64_t start;
  int system_error = 0;  // of the read that failed
};

std::int64_t read_file_input(void* user, void* bytes, std::size_t count) {
  auto& file = *static_cast<FileInput*>(user);
  const std::int64_t moved =
      read_file(file.fd, static_cast<std::uint8_t*>(bytes), static_cast<std::int64_t>(count));
  if (moved < 0) file.system_error = last_system_error();
  return moved;
}

int skip_file_input(void* user, std::uint64_t count) {
  return skip_file(static_cast<FileInput*>(user)->fd, static_cast<std::int64_t>(count)) ? 0 : -1;
}

std::int64_t size_of_file_input(void* user) {
  const auto& file = *static_cast<FileInput*>(user);
  const std::int64_t size = regular_file_size(file.fd);
  return size < 0 || file.start < 0 ? -1 : std::max<std::int64_t>(size - file.start, 0);
}

int system_error_of_file_input(void* user) {
  return static_cast<FileInput*>(user)->system_error;
}

tolvane_source file_source(FileInput& file) {
  return {
      .user = &file, .read = read_file_input, .skip = skip_file_input, .size = size_of_file_input};
}

// A source that the library opened, which knows its file; null for any other.
FileInput* file_input_of(const tolvane_source& source) {
  return source.read == read_file_input ? static_cast<FileInput*>(source.user) : nullptr;
}

int open_source(int fd, bool owned, tolvane_source* source) {
  widen_pipe(fd);
  auto* const file = new (std::nothrow) FileInput{fd, owned, file_position(fd)};
  if (file == nullptr) {
    if (owned) close_file(fd);
    return TOLVANE_NOT_ENOUGH_MEMORY;
  }
  *source = file_source(*file);
  return TOLVANE_OK;
}

// A buffer in memory, and how far the crop has read it.
struct MemoryInput {
  const std::uint8_t* bytes;
  std::size_t size;
  std::size_t position;
};

std::int64_t read_memory_input(void* user, void* bytes, std::size_t count) {
  auto& memory = *static_cast<MemoryInput*>(user);
  const std::size_t part = std::min(count, memory.size - memory.position);
  if (part > 0) std::memcpy(bytes, memory.bytes + memory.position, part);
  memory.position += part;
  return static_cast<std::int64_t>(part);
}

// Past the end, as a seek past a file's end does; the crop then finds the size too small.
int skip_memory_input(void* user, std::uint64_t count) {
  auto& memory = *static_cast<MemoryInput*>(user);
  memory.position +=
      static_cast<std::size_t>(std::min<std::uint64_t>(count, memory.size - memory.position));
  return 0;
}

std::int64_t size_of_memory_input(void* user) {
  return static_cast<std::int64_t>(static_cast<MemoryInput*>(user)->size);
}

tolvane_source memory_source(MemoryInput& memory) {
  return {.user = &memory,
          .read = read_memory_input,
          .skip = skip_memory_input,
          .size = size_of_memory_input};
}

// The outputs as the engine takes them; those that are no crop at all fail at once.
std::vector<WindowOutput> windows_of(const tolvane_output* outputs, std::size_t count) {
  std::vector<WindowOutput> windows(count);
  for (std::size_t i = 0; i < count; ++i) {
    const tolvane_output& output = outputs[i];
    WindowOutput& window = windows[i];
    window.window = {output.window.x1, output.window.y1, output.window.x2, output.window.y2};
    window.destination.path = output.path;
    window.destination.create_new = (output.flags & TOLVANE_CREATE_NEW) != 0;
    window.destination.sink = output.sink;
    if (output.path == nullptr && output.sink.write == nullptr) {
      window.failure = kStatusTexts[TOLVANE_INVALID_ARGUMENT];
    } else if (output.window.x1 >= output.window.x2 || output.window.y1 >= output.window.y2) {
      window.failure = kStatusTexts[TOLVANE_EMPTY_WINDOW];
    }
  }
  return windows;
}

// Gives the output its status, closes its sink, and says what became of it.
int finish_output(tolvane_output& output, int status, int system_error) {
  output.status = status;
  output.system_error = status == TOLVANE_OK ? 0 : system_error;
  if (output.path == nullptr && output.sink.close != nullptr) {
    int closed = -1;
    try {
      closed = output.sink.close(output.sink.user, output.status);
    } catch (...) {  // a caller's callback that breaks the rule fails its own output alone
    }
    if (closed != 0 && output.status == TOLVANE_OK) output.status = TOLVANE_ERROR_WRITING_FILE;
  }
  return output.status;
}

// Sets each output's status, closes the sinks, and gives the first failed output's status.
int finish(tolvane_output* outputs, const std::vector<WindowOutput>& windows) {
  int first_failure = TOLVANE_OK;
  for (std::size_t i = 0; i < windows.size(); ++i) {
    const int status =
        finish_output(outputs[i], status_of(windows[i].failure), windows[i].system_error);
    if (first_failure == TOLVANE_OK) first_failure = status;
  }
  return first_failure;
}

// Where even the list of windows could not be had.
int finish_all(tolvane_output* outputs, std::size_t count, int status) {
  for (std::size_t i = 0; i < count; ++i) finish_output(outputs[i], status, 0);
  return status;
}

// Every output that is still to be cut fails with the status and the system's reason.
void fail_windows(std::vector<WindowOutput>& windows, int status, int system_error) {
  for (WindowOutput& window : windows) {
    if (window.failure != nullptr) continue;
    window.failure = kStatusTexts[status];
    window.system_error = system_error;
  }
}

CropObserver observer_of(const tolvane_options* options) {
  if (options == nullptr) return {};
  return {.on_event = options->on_event, .user = options->user};
}

// The crop of an input that is open: the reading is told, and then the pass runs. `input` is
// the identity of the input's file, where the library knows it.
int crop(const tolvane_source& input, FileInput* file, tolvane_output* outputs,
         std::vector<WindowOutput>& windows, const tolvane_options* options) {
  const CropObserver observer = observer_of(options);
  FileIdentity identity;
  bool regular = false;
  const bool known = file != nullptr && file_identity(file->fd, identity, regular);
  try {
    tolvane_event event{};
    event.kind = TOLVANE_EVENT_READING;
    tell(observer, event);
    ByteSource source =
        make_byte_source(input, file != nullptr ? system_error_of_file_input : nullptr);
    crop_windows(source, known ? &identity : nullptr, windows, observer);
  } catch (const CropStopped&) {
    fail_windows(windows, TOLVANE_STOPPED, 0);
  } catch (...) {  // the source's buffer, which is all that can fail before the crop starts
    fail_windows(windows, TOLVANE_NOT_ENOUGH_MEMORY, 0);
  }
  return finish(outputs, windows);
}

bool outputs_valid(const tolvane_output* outputs, std::size_t count) {
  return outputs != nullptr || count == 0;
}

// Reads the header, as tolvane_read_header describes it, into `bytes` (TOLVANE_HEADER_BYTES of
// them) and `*size`, which is how many it took whether it succeeded or not; returns the status.
int read_checked_header(ByteSource& source, unsigned char* bytes, std::size_t& size,
                        tolvane_image& image) {
  // A BITMAPV5HEADER's colour profile fields lie in its last 84 bytes, past the fixed header.
  constexpr std::size_t kV5InfoHeaderSize = 124;
  constexpr std::int64_t kV5Rest = TOLVANE_HEADER_BYTES - kMaxFixedHeaderSize;
  static_assert(kFileHeaderSize + kV5InfoHeaderSize == TOLVANE_HEADER_BYTES);
  HeaderBytes fixed{};
  try {
    const BitmapHeader fields = read_header(source, fixed);
    const RowCoding coding = check_header(fields, Window{0, 0, 1, 1});
    if (fields.biSize >= kV5InfoHeaderSize) {
      std::uint8_t rest[kV5Rest] = {};
      const std::int64_t arrived = read_some(source, rest, kV5Rest);
      std::memcpy(bytes + kMaxFixedHeaderSize, rest, static_cast<std::size_t>(arrived));
      if (arrived != kV5Rest) throw "Error reading file";
      // The profile is checked as a crop checks it, which looks at those fields alone.
      plan_crop(fields, coding, rest, Window{0, 0, 1, 1});
    }
    image.width = fields.biWidth;
    image.height = fields.biHeight < 0 ? -fields.biHeight : fields.biHeight;
    image.top_down = fields.biHeight < 0;
    image.bit_count = fields.biBitCount;
  } catch (const char* message) {
    size = static_cast<std::size_t>(source.position);
    std::memcpy(bytes, fixed.data(), std::min<std::size_t>(size, kMaxFixedHeaderSize));
    return status_of(message);
  }
  size = static_cast<std::size_t>(source.position);
  std::memcpy(bytes, fixed.data(), std::min<std::size_t>(size, kMaxFixedHeaderSize));
  return TOLVANE_OK;
}

}  // namespace
}  // namespace tolvane

using namespace tolvane;

extern "C" {

const char* tolvane_status_text(int status) {
  return status >= 0 && status < kStatusCount ? kStatusTexts[status] : "Unknown status";
}

const char* tolvane_system_error_text(int system_error, char* text, size_t size) {
  if (text == nullptr || size == 0) return text;
  text[0] = '\0';
  try {
    const std::string words = system_error_text(system_error);
    const std::size_t length = std::min(words.size(), size - 1);
    std::memcpy(text, words.data(), length);
    text[length] = '\0';
  } catch (...) {  // no memory for the words: the empty text
  }
  return text;
}

const char* tolvane_version(void) {
  return TOLVANE_VERSION;
}

int tolvane_crop_file_(int layout, const char* path, tolvane_output* outputs, size_t count,
                       const tolvane_options* options) {
  if (!layout_known(layout) || !outputs_valid(outputs, count)) return TOLVANE_INVALID_ARGUMENT;
  if (path == nullptr) return finish_all(outputs, count, TOLVANE_INVALID_ARGUMENT);
  try {
    std::vector<WindowOutput> windows = windows_of(outputs, count);
    FileInput file{open_input_file(path), true, 0};
    if (file.fd < 0) {
      fail_windows(windows, TOLVANE_ERROR_OPENING_FILE, last_system_error());
      return finish(outputs, windows);
    }
    widen_pipe(file.fd);
    const int status = crop(file_source(file), &file, outputs, windows, options);
    close_file(file.fd);  // what a close of the input says changes nothing
    return status;
  } catch (...) {  // the list of windows
    return finish_all(outputs, count, TOLVANE_NOT_ENOUGH_MEMORY);
  }
}

int tolvane_crop_memory_(int layout, const void* bytes, size_t size, tolvane_output* outputs,
                         size_t count, const tolvane_options* options) {
  if (!layout_known(layout) || !outputs_valid(outputs, count)) return TOLVANE_INVALID_ARGUMENT;
  if (bytes == nullptr && size > 0) return finish_all(outputs, count, TOLVANE_INVALID_ARGUMENT);
  try {
    std::vector<WindowOutput> windows = windows_of(outputs, count);
    MemoryInput memory{static_cast<const std::uint8_t*>(bytes), size, 0};
    return crop(memory_source(memory), nullptr, outputs, windows, options);
  } catch (...) {
    return finish_all(outputs, count, TOLVANE_NOT_ENOUGH_MEMORY);
  }
}

int tolvane_crop_source_(int layout, const tolvane_source* source, tolvane_output* outputs,
                         size_t count, const tolvane_options* options) {
  if (!layout_known(layout) || !outputs_valid(outputs, count)) return TOLVANE_INVALID_ARGUMENT;
  if (source == nullptr || source->read == nullptr) {
    return finish_all(outputs, count, TOLVANE_INVALID_ARGUMENT);
  }
  try {
    std::vector<WindowOutput> windows = windows_of(outputs, count);
    return crop(*source, file_input_of(*source), outputs, windows, options);
  } catch (...) {
    return finish_all(outputs, count, TOLVANE_NOT_ENOUGH_MEMORY);
  }
}

int tolvane_open_file_(int layout, const char* path, tolvane_source* source) {
  if (!layout_known(layout) || source == nullptr) return TOLVANE_INVALID_ARGUMENT;
  *source = {};
  if (path == nullptr) return TOLVANE_INVALID_ARGUMENT;
  const int fd = open_input_file(path);
  if (fd < 0) return TOLVANE_ERROR_OPENING_FILE;
  return open_source(fd, true, source);
}

int tolvane_open_standard_input_(int layout, tolvane_source* source) {
  if (!layout_known(layout) || source == nullptr) return TOLVANE_INVALID_ARGUMENT;
  *source = {};
  return open_source(standard_input_file(), false, source);
}

void tolvane_close_source_(int layout, tolvane_source* source) {
  FileInput* const file =
      source != nullptr && layout_known(layout) ? file_input_of(*source) : nullptr;
  if (file == nullptr) return;
  if (file->owned) close_file(file->fd);
  delete file;
  *source = {};
}

int tolvane_read_header_(int layout, const tolvane_source* source, unsigned char* header,
                         size_t* header_size, tolvane_image* image) {
  if (!layout_known(layout) || source == nullptr || source->read == nullptr || header == nullptr ||
      header_size == nullptr || image == nullptr) {
    return TOLVANE_INVALID_ARGUMENT;
  }
  *header_size = 0;
  try {
    FileInput* const file = file_input_of(*source);
    ByteSource byte_source =
        make_byte_source(*source, file != nullptr ? system_error_of_file_input : nullptr);
    return read_checked_header(byte_source, header, *header_size, *image);
  } catch (...) {
    return TOLVANE_NOT_ENOUGH_MEMORY;
  }
}

int tolvane_read_header_memory_(int layout, const void* bytes, size_t size, tolvane_image* image) {
  if (!layout_known(layout) || (bytes == nullptr && size > 0) || image == nullptr) {
    return TOLVANE_INVALID_ARGUMENT;
  }
  try {
    MemoryInput memory{static_cast<const std::uint8_t*>(bytes), size, 0};
    ByteSource source = make_byte_source(memory_source(memory));
    unsigned char header[TOLVANE_HEADER_BYTES];
    std::size_t header_size = 0;
    return read_checked_header(source, header, header_size, *image);
  } catch (...) {
    return TOLVANE_NOT_ENOUGH_MEMORY;
  }
}

int tolvane_writes_to_standard_output(const char* path) {
  return path != nullptr && names_standard_output(path) ? 1 : 0;
}

int tolvane_same_file(const char* path, const char* other_path) {
  try {
    return path != nullptr && other_path != nullptr && same_file(path, other_path) ? 1 : 0;
  } catch (...) {
    return 0;
  }
}

}  // extern "C"

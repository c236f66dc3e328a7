// The C interface of include/tolvane/tolvane.h, over the engine: the inputs that the library
// opens itself (a file, a buffer in memory), statuses for the engine's message texts, and the
// boundary that no exception crosses.
#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

#include "crop/byte_source.h"
#include "crop/crop.h"
#include "crop/file_io.h"
#include "tolvane/tolvane.h"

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

// A file, read on its descriptor from where the descriptor stood when it was handed over:
// its start is the source's.
struct FileInput {
  int fd;
  bool owned;  // opened here, and closed with the source
  std::int64_t start;
};

std::int64_t read_file_input(void* user, void* bytes, std::size_t count) {
  return read_file(static_cast<FileInput*>(user)->fd, static_cast<std::uint8_t*>(bytes),
                   static_cast<std::int64_t>(count));
}

int skip_file_input(void* user, std::uint64_t count) {
  return skip_file(static_cast<FileInput*>(user)->fd, static_cast<std::int64_t>(count)) ? 0 : -1;
}

std::int64_t size_of_file_input(void* user) {
  const auto& file = *static_cast<FileInput*>(user);
  const std::int64_t size = regular_file_size(file.fd);
  return size < 0 || file.start < 0 ? -1 : std::max<std::int64_t>(size - file.start, 0);
}

tolvane_source file_source(FileInput& file) {
  return {
      .user = &file, .read = read_file_input, .skip = skip_file_input, .size = size_of_file_input};
}

int open_source(int fd, bool owned, tolvane_source* source) {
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
int finish_output(tolvane_output& output, int status) {
  output.status = status;
  if (output.path == nullptr && output.sink.close != nullptr &&
      output.sink.close(output.sink.user, output.status) != 0 && output.status == TOLVANE_OK) {
    output.status = TOLVANE_ERROR_WRITING_FILE;
  }
  return output.status;
}

// Sets each output's status, closes the sinks, and gives the first failed output's status.
int finish(tolvane_output* outputs, const std::vector<WindowOutput>& windows) {
  int first_failure = TOLVANE_OK;
  for (std::size_t i = 0; i < windows.size(); ++i) {
    const int status = finish_output(outputs[i], status_of(windows[i].failure));
    if (first_failure == TOLVANE_OK) first_failure = status;
  }
  return first_failure;
}

// Where even the list of windows could not be had.
int finish_all(tolvane_output* outputs, std::size_t count, int status) {
  for (std::size_t i = 0; i < count; ++i) finish_output(outputs[i], status);
  return status;
}

CropObserver observer_of(const tolvane_options* options) {
  if (options == nullptr) return {};
  return {.on_event = options->on_event, .user = options->user};
}

void tell_reading(const CropObserver& observer) {
  tolvane_event event{};
  event.kind = TOLVANE_EVENT_READING;
  if (observer.on_event != nullptr) observer.on_event(observer.user, &event);
}

// The crop of an input that is open, once the reading has been told.
int crop(const tolvane_source& input, const char* input_path, tolvane_output* outputs,
         std::vector<WindowOutput>& windows, const CropObserver& observer) {
  try {
    ByteSource source = make_byte_source(input);
    crop_windows(source, input_path, windows, observer);
  } catch (...) {  // the source's buffer, which is all that can fail before the crop starts
    for (WindowOutput& window : windows) {
      if (window.failure == nullptr) window.failure = kStatusTexts[TOLVANE_NOT_ENOUGH_MEMORY];
    }
  }
  return finish(outputs, windows);
}

bool outputs_valid(const tolvane_output* outputs, std::size_t count) {
  return outputs != nullptr || count == 0;
}

}  // namespace

extern "C" {

const char* tolvane_status_text(int status) {
  return status >= 0 && status < kStatusCount ? kStatusTexts[status] : "Unknown status";
}

const char* tolvane_version(void) {
  return TOLVANE_VERSION;
}

int tolvane_crop_file(const char* path, tolvane_output* outputs, size_t count,
                      const tolvane_options* options) {
  if (!outputs_valid(outputs, count)) return TOLVANE_INVALID_ARGUMENT;
  if (path == nullptr) return finish_all(outputs, count, TOLVANE_INVALID_ARGUMENT);
  try {
    std::vector<WindowOutput> windows = windows_of(outputs, count);
    FileInput file{open_input_file(path), true, 0};
    if (file.fd < 0) {
      for (WindowOutput& window : windows) {
        if (window.failure == nullptr) window.failure = kStatusTexts[TOLVANE_ERROR_OPENING_FILE];
      }
      return finish(outputs, windows);
    }
    const CropObserver observer = observer_of(options);
    tell_reading(observer);
    const int status = crop(file_source(file), path, outputs, windows, observer);
    close_file(file.fd);  // what a close of the input says changes nothing
    return status;
  } catch (...) {  // the list of windows
    return finish_all(outputs, count, TOLVANE_NOT_ENOUGH_MEMORY);
  }
}

int tolvane_crop_memory(const void* bytes, size_t size, tolvane_output* outputs, size_t count,
                        const tolvane_options* options) {
  if (!outputs_valid(outputs, count)) return TOLVANE_INVALID_ARGUMENT;
  if (bytes == nullptr && size > 0) return finish_all(outputs, count, TOLVANE_INVALID_ARGUMENT);
  try {
    std::vector<WindowOutput> windows = windows_of(outputs, count);
    MemoryInput memory{static_cast<const std::uint8_t*>(bytes), size, 0};
    const CropObserver observer = observer_of(options);
    tell_reading(observer);
    const tolvane_source input{.user = &memory,
                               .read = read_memory_input,
                               .skip = skip_memory_input,
                               .size = size_of_memory_input};
    return crop(input, nullptr, outputs, windows, observer);
  } catch (...) {
    return finish_all(outputs, count, TOLVANE_NOT_ENOUGH_MEMORY);
  }
}

int tolvane_crop_source(const tolvane_source* source, tolvane_output* outputs, size_t count,
                        const tolvane_options* options) {
  if (!outputs_valid(outputs, count)) return TOLVANE_INVALID_ARGUMENT;
  if (source == nullptr || source->read == nullptr) {
    return finish_all(outputs, count, TOLVANE_INVALID_ARGUMENT);
  }
  try {
    std::vector<WindowOutput> windows = windows_of(outputs, count);
    const CropObserver observer = observer_of(options);
    tell_reading(observer);
    return crop(*source, nullptr, outputs, windows, observer);
  } catch (...) {
    return finish_all(outputs, count, TOLVANE_NOT_ENOUGH_MEMORY);
  }
}

int tolvane_open_file(const char* path, tolvane_source* source) {
  if (path == nullptr || source == nullptr) return TOLVANE_INVALID_ARGUMENT;
  const int fd = open_input_file(path);
  if (fd < 0) return TOLVANE_ERROR_OPENING_FILE;
  return open_source(fd, true, source);
}

int tolvane_open_standard_input(tolvane_source* source) {
  if (source == nullptr) return TOLVANE_INVALID_ARGUMENT;
  return open_source(standard_input_file(), false, source);
}

void tolvane_close_source(tolvane_source* source) {
  if (source == nullptr || source->read != read_file_input) return;
  auto* const file = static_cast<FileInput*>(source->user);
  if (file->owned) close_file(file->fd);
  delete file;
  *source = {};
}

int tolvane_read_header(const tolvane_source* source, unsigned char* header, size_t* header_size,
                        tolvane_image* image) {
  if (source == nullptr || source->read == nullptr || header == nullptr || header_size == nullptr ||
      image == nullptr) {
    return TOLVANE_INVALID_ARGUMENT;
  }
  *header_size = 0;
  try {
    ByteSource byte_source = make_byte_source(*source);
    HeaderBytes bytes{};
    try {
      const BitmapHeader fields = read_header(byte_source, bytes);
      check_header(fields, Window{0, 0, 1, 1});
      *header_size = static_cast<std::size_t>(byte_source.position);
      std::memcpy(header, bytes.data(), *header_size);
      image->width = fields.biWidth;
      image->height = fields.biHeight < 0 ? -fields.biHeight : fields.biHeight;
      image->top_down = fields.biHeight < 0;
      image->bit_count = fields.biBitCount;
      return TOLVANE_OK;
    } catch (const char* message) {
      // What was read, for a caller that passes it on all the same.
      *header_size = static_cast<std::size_t>(byte_source.position);
      std::memcpy(header, bytes.data(), *header_size);
      return status_of(message);
    }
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

/*
 * Runs one library crop and turns its events into progress lines, with the stream and both paths
 * reaching the callback through the user pointer.
 */
#include "cli/crop_bitmap.h"

#include "tolvane/tolvane.h"

namespace {

struct Lines {
  std::FILE* stream;
  const char* input_path;
  const char* output_path;
};

int print_step(void* user, const tolvane_event* event) {
  const auto& lines = *static_cast<const Lines*>(user);
  // Events of other kinds print nothing.
  if (event->kind == TOLVANE_EVENT_READING) {
    std::fprintf(lines.stream, "Reading %s ...\n", lines.input_path);
  } else if (event->kind == TOLVANE_EVENT_WRITING) {
    std::fprintf(lines.stream, "Writing %s ...\n", lines.output_path);
  }
  return 0;
}

}  // namespace

std::FILE* message_stream(const char* output_path) {
  return tolvane_writes_to_standard_output(output_path) ? stderr : stdout;
}

bool crop_bitmap(const char* input_path, const char* output_path, std::int32_t x1, std::int32_t y1,
                 std::int32_t x2, std::int32_t y2) {
  // Lives on this stack frame and is passed by address, so it must outlast the crop call below.
  Lines lines{message_stream(output_path), input_path, output_path};
  tolvane_output output{};
  output.window = {x1, y1, x2, y2};
  output.path = output_path;
  const tolvane_options options{.on_event = print_step, .user = &lines, .open_files = 0};
  if (tolvane_crop_file(input_path, &output, 1, &options) == TOLVANE_OK) return true;
  // The text comes from the output's own status; the call's return value only decides between
  // success and failure.
  std::fprintf(lines.stream, "%s\n", tolvane_status_text(output.status));
  return false;
}

/* crop_many INPUT OUTPUT x1 y1 x2 y2 [OUTPUT x1 y1 x2 y2]...
 *
 * Cuts every window out of the BMP file INPUT in one pass, each into its OUTPUT; INPUT "-" is
 * standard input, read once. Prints "OUTPUT: message" for each output that failed, with the
 * system's reason where there is one, and exits with 1 if any did, else 0, printing nothing;
 * a command line that is wrong exits with 2. An example of the tolvane library's C interface,
 * which is all it uses of it. Build it against an installed library with
 *
 *   cc crop_many.c $(pkg-config --cflags --libs tolvane) -o crop_many
 *
 * or with CMake, from examples/CMakeLists.txt: find_package(tolvane CONFIG).
 */
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>

#include <tolvane/tolvane.h>

/* A coordinate: a whole decimal number that fits 32 bits. */
static int read_coordinate(const char* text, int32_t* value) {
  char* end = NULL;
  long number;
  errno = 0;
  number = strtol(text, &end, 10);
  if (end == text || *end != '\0' || errno != 0 || number < INT32_MIN || number > INT32_MAX) {
    return 0;
  }
  *value = (int32_t)number;
  return 1;
}

int main(int argc, char** argv) {
  const size_t count = argc > 2 ? (size_t)(argc - 2) / 5 : 0;
  tolvane_output* outputs;
  size_t i;
  int failed = 0;
  if (argc < 7 || (argc - 2) % 5 != 0) {
    fprintf(stderr, "Usage: crop_many INPUT OUTPUT x1 y1 x2 y2 [OUTPUT x1 y1 x2 y2]...\n");
    return 2;
  }
  outputs = calloc(count, sizeof *outputs);
  if (outputs == NULL) {
    fprintf(stderr, "crop_many: %s\n", tolvane_status_text(TOLVANE_NOT_ENOUGH_MEMORY));
    return 1;
  }
  for (i = 0; i < count; ++i) {
    char** window = argv + 2 + 5 * i;
    outputs[i].path = window[0];
    if (!read_coordinate(window[1], &outputs[i].window.x1) ||
        !read_coordinate(window[2], &outputs[i].window.y1) ||
        !read_coordinate(window[3], &outputs[i].window.x2) ||
        !read_coordinate(window[4], &outputs[i].window.y2)) {
      fprintf(stderr, "crop_many: %s: the window is not four whole numbers\n", window[0]);
      free(outputs);
      return 2;
    }
  }

  if (argv[1][0] == '-' && argv[1][1] == '\0') {
    /* The library's own source of standard input, read from where it stands. */
    tolvane_source source;
    const int opened = tolvane_open_standard_input(&source);
    if (opened != TOLVANE_OK) {
      fprintf(stderr, "crop_many: %s\n", tolvane_status_text(opened));
      free(outputs);
      return 1;
    }
    tolvane_crop_source(&source, outputs, count, NULL);
    tolvane_close_source(&source);
  } else {
    tolvane_crop_file(argv[1], outputs, count, NULL);
  }
  for (i = 0; i < count; ++i) {
    if (outputs[i].status != TOLVANE_OK) {
      char reason[256];
      if (outputs[i].system_error != 0) {
        printf("%s: %s: %s\n", outputs[i].path, tolvane_status_text(outputs[i].status),
               tolvane_system_error_text(outputs[i].system_error, reason, sizeof reason));
      } else {
        printf("%s: %s\n", outputs[i].path, tolvane_status_text(outputs[i].status));
      }
      failed = 1;
    }
  }
  free(outputs);
  return failed;
}

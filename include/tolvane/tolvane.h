/* tolvane: cut rectangular windows out of a Windows BMP file, bit for bit, in one forward pass.
 *
 * One call cuts any number of windows out of one input, each into an output of its own. Each
 * output is the BMP file that the tolvane tool writes for that window alone: the input's
 * depth, colour table, header and colour profile, with plain rows, and zero bits (colour
 * index 0, or black) for the pixels of the window beyond the image. Every stored row of the
 * input is read, or decoded for an RLE stream, once, and handed to every window that holds it;
 * a regular file is read only where some window's rows are. Memory is bounded whatever the
 * image's size and the count of windows: a block of input rows, a block of output rows, and a
 * few hundred bytes a window.
 *
 *   tolvane_output outputs[2] = {
 *       {.window = {0, 0, 256, 256}, .path = "top-left.bmp"},
 *       {.window = {256, 0, 512, 256}, .path = "next.bmp"},
 *   };
 *   if (tolvane_crop_file("in.bmp", outputs, 2, NULL) != TOLVANE_OK) {
 *     for (int i = 0; i < 2; ++i)
 *       if (outputs[i].status) printf("%s: %s\n", outputs[i].path,
 *                                     tolvane_status_text(outputs[i].status));
 *   }
 *
 * Windows may overlap, lie partly or wholly beyond the image, and come in any order. A failed
 * output (its write failed, its file could not be opened) ends alone, and the others go on;
 * when the input fails, every output that had not failed gets the input's status, as each
 * would alone. Paths are UTF-8 on every platform, and every path and buffer handed to a call
 * must stay valid until the call returns: a file may be closed and opened again during it.
 *
 * The library keeps no state between calls and none that calls share: threads may crop at
 * once. No call prints, raises a signal or changes a setting of the process: a write into a
 * pipe that nobody reads, or past the limit on a file's size (SIGPIPE, SIGXFSZ on POSIX), fails
 * that output with TOLVANE_ERROR_WRITING_FILE, whatever the process does with those signals.
 * A pipe or a FIFO that the library reads (a source it opened) or writes (an output path) is
 * given a buffer of 1 MiB on Linux, where the system allows it, so that the other end goes on
 * while the crop works; that is the pipe's own setting, which a refusal leaves as it was.
 *
 * Callbacks (a source's, a sink's, on_event) are called on the thread that called the crop.
 * They must return: not raise a C++ exception, nor jump out with longjmp. The library still
 * catches an exception at its boundary: one from a source's callback fails the input with
 * TOLVANE_ERROR_READING_FILE, one from a sink's fails that output with
 * TOLVANE_ERROR_WRITING_FILE, one from on_event stops the crop (TOLVANE_STOPPED); every file
 * the crop opened is closed.
 *
 * Records that grow. The records below may gain members at their ends in later versions, and
 * a program compiled against an older header keeps working with a newer library: every call
 * that takes a record is a macro that hands the library TOLVANE_LAYOUT, the layout of the
 * records in the header the program was compiled with, and the library reads and writes the
 * records of that layout. So a program sets the members it knows by name (designated
 * initialisers, or a record zeroed first, as above), and leaves the rest zero. A library older
 * than the program's header refuses the call with TOLVANE_INVALID_ARGUMENT.
 */
#ifndef TOLVANE_TOLVANE_H
#define TOLVANE_TOLVANE_H

#include <stddef.h>
#include <stdint.h>

#define TOLVANE_VERSION_MAJOR 0
#define TOLVANE_VERSION_MINOR 3
#define TOLVANE_VERSION_PATCH 0
#define TOLVANE_VERSION "0.3.0"

/* The layout of the records this header declares; see "Records that grow" above. */
#define TOLVANE_LAYOUT 1

/* A program that links the static library on Windows defines TOLVANE_STATIC (the CMake
 * package and tolvane.pc do so); the library's own build defines TOLVANE_BUILDING. */
#if defined(_WIN32) && !defined(TOLVANE_STATIC)
#if defined(TOLVANE_BUILDING)
#define TOLVANE_API __declspec(dllexport)
#else
#define TOLVANE_API __declspec(dllimport)
#endif
#elif defined(__GNUC__)
#define TOLVANE_API __attribute__((visibility("default")))
#else
#define TOLVANE_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* What became of a crop or of one output. The text of each, from tolvane_status_text, is the
 * tool's message line for it. */
typedef enum tolvane_status {
  TOLVANE_OK = 0,
  TOLVANE_ERROR_OPENING_FILE = 1,      /* "Error opening file" */
  TOLVANE_ERROR_READING_FILE = 2,      /* "Error reading file": the input ends early */
  TOLVANE_ERROR_WRITING_FILE = 3,      /* "Error writing file" */
  TOLVANE_NOT_A_BMP_FILE = 4,          /* "Not a BMP file" */
  TOLVANE_UNSUPPORTED_HEADER = 5,      /* "Unsupported BMP header" */
  TOLVANE_UNSUPPORTED_COMPRESSION = 6, /* "Unsupported BMP compression" */
  TOLVANE_UNSUPPORTED_BIT_DEPTH = 7,   /* "Unsupported BMP bit depth" */
  TOLVANE_INVALID_DIMENSIONS = 8,      /* "Invalid BMP dimensions" */
  TOLVANE_WINDOW_TOO_LARGE = 9,        /* "Window too large" */
  TOLVANE_SAME_FILE = 10,              /* "Input and output are the same file" */
  TOLVANE_NOT_ENOUGH_MEMORY = 11,      /* "Not enough memory" */
  TOLVANE_EMPTY_WINDOW = 12,           /* "(x1,y1) has to be lower than (x2,y2)" */
  TOLVANE_INVALID_ARGUMENT = 13,       /* "Invalid argument": a null pointer, no destination */
  TOLVANE_SAME_OUTPUT = 14,            /* "Another output writes to the same file" */
  TOLVANE_STOPPED = 15                 /* "Crop stopped": on_event asked it to stop */
} tolvane_status;

/* The text of a status, without a line feed; "Unknown status" for a number that is none. */
TOLVANE_API const char* tolvane_status_text(int status);

/* The system's text for a system_error (below), in UTF-8, written into text (size bytes,
 * ending in a zero byte, cut short if it must be) and returned: "No such file or directory",
 * "No space left on device", ... */
TOLVANE_API const char* tolvane_system_error_text(int system_error, char* text, size_t size);

/* The library's version, "MAJOR.MINOR.PATCH", which may differ from TOLVANE_VERSION when a
 * program runs with another build of a shared library than it was compiled against. */
TOLVANE_API const char* tolvane_version(void);

/* The pixels x1 <= x < x2, y1 <= y < y2, counted from the image's top-left corner whatever
 * order the file stores its rows in; x1 < x2 and y1 < y2. */
typedef struct tolvane_window {
  int32_t x1, y1, x2, y2;
} tolvane_window;

/* Where an output's bytes go when it has no path. */
typedef struct tolvane_sink {
  void* user;
  /* Writes all count bytes (count > 0) and returns 0; any other result fails the output with
   * TOLVANE_ERROR_WRITING_FILE, and nothing more is written to it. */
  int (*write)(void* user, const void* bytes, size_t count);
  /* May be NULL. Called once for every output that has a sink, when the crop is over, with
   * the output's status, also when nothing was written: the place to release what write
   * needed. A nonzero result turns a status of TOLVANE_OK into TOLVANE_ERROR_WRITING_FILE. */
  int (*close)(void* user, int status);
} tolvane_sink;

/* Flags of an output. */
#define TOLVANE_CREATE_NEW                                              \
  1u /* the path must not name a file yet: it is created, never reused, \
        also where the path names standard output */

typedef struct tolvane_output {
  tolvane_window window;
  /* The file to write: created, or truncated to empty if it exists, as it is opened just
   * before its first bytes. A path that names the input (TOLVANE_SAME_FILE), or a file that an
   * earlier output of the call writes to (TOLVANE_SAME_OUTPUT), also through a link, is
   * refused before anything is written; the file is told by what it is, not by how the path
   * spells it. The input is known for a path (tolvane_crop_file) and for a source that the
   * library opened (tolvane_open_file, tolvane_open_standard_input); a buffer or a caller's
   * callbacks name no file to compare with. A path that names standard output writes to that
   * stream, from where it stands. NULL to write to the sink instead. */
  const char* path;
  tolvane_sink sink;
  unsigned flags;
  /* Set by the crop: TOLVANE_OK, or why this output failed. After a failure, a path or a
   * sink holds what was written until then, exactly what the tool leaves for the window. */
  int status;
  /* Set by the crop: the system's reason for the failure where the system gave one (errno on
   * POSIX, the Windows error code on Windows: an open that was refused, a disk that is full),
   * else 0. tolvane_system_error_text tells it in words. */
  int system_error;
} tolvane_output;

/* Steps of a crop that a program may want to report. */
typedef enum tolvane_event_kind {
  TOLVANE_EVENT_READING = 1, /* the input is open, and about to be read */
  TOLVANE_EVENT_WRITING = 2, /* output `output` is about to get its first bytes: a path is
                                about to be opened (also when the open then fails) */
  TOLVANE_EVENT_PROGRESS = 3 /* a block of rows has been read and handed out */
} tolvane_event_kind;

typedef struct tolvane_event {
  int kind;
  size_t output;       /* TOLVANE_EVENT_WRITING: the output's index */
  uint64_t bytes_read; /* TOLVANE_EVENT_PROGRESS: bytes of the input passed so far */
  size_t outputs_done; /* TOLVANE_EVENT_PROGRESS: outputs whose rows are all written, or
                          that have failed */
} tolvane_event;

/* May be NULL where a call takes it. */
typedef struct tolvane_options {
  /* May be NULL. Told of each step; returns 0 to go on, or anything else to stop the crop
   * there: every output that has not failed by then gets TOLVANE_STOPPED, and a path or a sink
   * holds what was written until then, as after any failure. */
  int (*on_event)(void* user, const tolvane_event* event);
  void* user;
} tolvane_options;

/* A source of the input's bytes, which the crop reads strictly forward from the BMP file's
 * first byte. */
typedef struct tolvane_source {
  void* user;
  /* Reads up to count bytes (count > 0) into bytes: as many as are at hand, at least one,
   * without waiting for more. Returns how many, 0 at the end of the input, or -1 on an error.
   * An error, or a count above the one asked for, is the input's failure: the crop reads no
   * more from it, and fails with TOLVANE_ERROR_READING_FILE where it needs more bytes. */
  int64_t (*read)(void* user, void* bytes, size_t count);
  /* May be NULL. Passes over count bytes without reading them; 0 on success. The crop then
   * asks size again, and fails when the source no longer holds the bytes it passed over. */
  int (*skip)(void* user, uint64_t count);
  /* May be NULL. How many bytes the source holds from its start, or -1 when it cannot tell
   * (a pipe). The crop skips only with a skip callback and a size that covers every byte the
   * crop needs; otherwise it reads and discards, as from a pipe, and fails at the same byte. */
  int64_t (*size)(void* user);
} tolvane_source;

/* A source of a file's bytes, or of standard input's: the library's own, which
 * tolvane_crop_file uses too, for a program that wants to read the header first or count what
 * the crop reads. It knows its file, so that a crop from it refuses an output that names the
 * input. Returns TOLVANE_OK, or TOLVANE_ERROR_OPENING_FILE with the system's reason in errno
 * (on Windows, GetLastError()), or TOLVANE_NOT_ENOUGH_MEMORY. A source opened here is closed
 * with tolvane_close_source; after a failure *source is empty, which tolvane_close_source
 * takes as well. Standard input is read from where it stands, and stays open when closed. */
TOLVANE_API int tolvane_open_file_(int layout, const char* path, tolvane_source* source);
TOLVANE_API int tolvane_open_standard_input_(int layout, tolvane_source* source);
/* Closes a source that tolvane_open_file or tolvane_open_standard_input gave, and empties it;
 * does nothing to any other source. */
TOLVANE_API void tolvane_close_source_(int layout, tolvane_source* source);
#define tolvane_open_file(path, source) tolvane_open_file_(TOLVANE_LAYOUT, path, source)
#define tolvane_open_standard_input(source) tolvane_open_standard_input_(TOLVANE_LAYOUT, source)
#define tolvane_close_source(source) tolvane_close_source_(TOLVANE_LAYOUT, source)

/* What a BMP file's header says of its image. */
typedef struct tolvane_image {
  int32_t width;  /* pixels a row */
  int32_t height; /* rows, counted positive whichever order they are stored in */
  int top_down;   /* the rows are stored top row first */
  int bit_count;  /* bits a pixel */
} tolvane_image;

/* The most bytes of a file's header that tolvane_read_header reads: the file header and the
 * longest info header, BITMAPV5HEADER's 124 bytes. */
#define TOLVANE_HEADER_BYTES 138

/* Reads the file's header from the source, exactly its bytes and no more, into header
 * (TOLVANE_HEADER_BYTES long) and its length into *header_size: the file header and the info
 * header's first 40 bytes, or all 124 of a BITMAPV5HEADER, whose colour profile a crop checks.
 * Checks it as a crop of any window checks it, and describes the image. Returns TOLVANE_OK, or
 * the status that a crop of every window would fail with for the header
 * (TOLVANE_ERROR_READING_FILE, TOLVANE_NOT_A_BMP_FILE, TOLVANE_UNSUPPORTED_HEADER, ...). The
 * source is left just past those bytes, so that a crop can go on from a source that gives
 * them again first: a pipe need not be read twice. A crop may still fail later for what
 * follows the header: a file that ends early, or a window too large. Where the refusal is a
 * BITMAPV5HEADER's colour profile, a crop of a file that ends before its rows begin fails
 * with TOLVANE_ERROR_READING_FILE instead, since it reads every byte up to the rows first, and
 * a window too large is refused for its size first. */
TOLVANE_API int tolvane_read_header_(int layout, const tolvane_source* source,
                                     unsigned char* header, size_t* header_size,
                                     tolvane_image* image);
#define tolvane_read_header(source, header, header_size, image) \
  tolvane_read_header_(TOLVANE_LAYOUT, source, header, header_size, image)

/* The same, of a file's first size bytes in memory, which it only reads. */
TOLVANE_API int tolvane_read_header_memory_(int layout, const void* bytes, size_t size,
                                            tolvane_image* image);
#define tolvane_read_header_memory(bytes, size, image) \
  tolvane_read_header_memory_(TOLVANE_LAYOUT, bytes, size, image)

/* Cuts each output's window out of the input and writes it there, in one pass; sets every
 * output's status and returns TOLVANE_OK when all succeeded, else the first failed output's
 * status (or TOLVANE_INVALID_ARGUMENT for a null input or outputs with a count). */

/* The input is a file, opened for reading, or standard input's pipe by a name such as
 * /dev/stdin. */
TOLVANE_API int tolvane_crop_file_(int layout, const char* path, tolvane_output* outputs,
                                   size_t count, const tolvane_options* options);
/* The input is size bytes in memory, which the crop only reads. */
TOLVANE_API int tolvane_crop_memory_(int layout, const void* bytes, size_t size,
                                     tolvane_output* outputs, size_t count,
                                     const tolvane_options* options);
/* The input comes from the source's callbacks. */
TOLVANE_API int tolvane_crop_source_(int layout, const tolvane_source* source,
                                     tolvane_output* outputs, size_t count,
                                     const tolvane_options* options);
#define tolvane_crop_file(path, outputs, count, options) \
  tolvane_crop_file_(TOLVANE_LAYOUT, path, outputs, count, options)
#define tolvane_crop_memory(bytes, size, outputs, count, options) \
  tolvane_crop_memory_(TOLVANE_LAYOUT, bytes, size, outputs, count, options)
#define tolvane_crop_source(source, outputs, count, options) \
  tolvane_crop_source_(TOLVANE_LAYOUT, source, outputs, count, options)

/* Whether writing to the path writes to this process's standard output (its name, such as
 * /dev/stdout, or the file, pipe or device that standard output is), so that a program can
 * send its own messages elsewhere. */
TOLVANE_API int tolvane_writes_to_standard_output(const char* path);

/* Whether the two paths name one existing file, also through links and, on Windows, whatever
 * their spelling. */
TOLVANE_API int tolvane_same_file(const char* path, const char* other_path);

#ifdef __cplusplus
}
#endif

#endif /* TOLVANE_TOLVANE_H */

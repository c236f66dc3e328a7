// Where a window's output goes: a file by path, or a caller's sink. A file is opened just
// before its window's first bytes and closed when its window is done, and a crop holds at most
// open_file_budget() of them open at once (file_io.h), whatever the count of windows: past
// that, the regular file written least recently is closed, and opened again for appending when
// its window next has bytes for it. So a crop of any number of windows stays within the
// process's limit on open files.
#pragma once

#include <cstdint>
#include <vector>

#include "crop/file_io.h"
#include "tolvane/tolvane.h"

struct Destination {
  const char* path = nullptr;  // the file, or null for the sink
  bool create_new = false;     // the file must not exist yet
  tolvane_sink sink{};
  // A file's state: open (fd >= 0), or, once opened, closed for a while or for good.
  int fd = -1;
  bool closable = false;  // a regular file opened by path, which may be closed for a while
  FileIdentity identity;  // of the file as first opened
  std::uint64_t last_write = 0;
  bool lost_write = false;  // closing it for a while reported a failed write
};

// The files one crop holds open, how many it may, and a clock that orders their writes.
struct OpenFiles {
  std::vector<Destination*> open;
  std::size_t most = open_file_budget();
  std::uint64_t clock = 0;
};

// Opens the destination for its first bytes: creates or truncates a file, or nothing for a
// sink. Raises "Error opening file".
void open_destination(Destination& destination, OpenFiles& files);

// Writes count bytes, opening a file again first if it was closed for a while (raises "Error
// opening file" when that fails or the path names another file by then). Raises "Error
// writing file".
void write_destination(Destination& destination, OpenFiles& files, const std::uint8_t* bytes,
                       std::int64_t count);

// Closes a file that is open, for good. Raises "Error writing file" when the system reports a
// failed write at this close or at one before it.
void close_destination(Destination& destination, OpenFiles& files);

// Closes a file that is open, for good, after a failure: what the close says changes nothing.
void abandon_destination(Destination& destination, OpenFiles& files);

// Where a window's output goes: a file by path, or a caller's sink. A file is opened just
// before its window's first bytes and closed when its window is done, and a crop holds at most
// open_file_budget() of them open at once (file_io.h), whatever the count of windows: past
// that, the regular file written least recently is closed, and opened again for appending when
// its window next has bytes for it. The budget cannot know what else the process holds open,
// so an open that finds no descriptor left closes one of the crop's own files in the same way
// and tries again, until the crop holds none that it could close. So a crop of any number of
// windows stays within the process's limit on open files.
#pragma once

#include <cstdint>
#include <set>

#include "crop/file_io.h"
#include "tolvane/tolvane.h"

namespace tolvane {

struct Destination {
  const char* path = nullptr;  // the file, or null for the sink
  bool create_new = false;     // the file must not exist yet
  tolvane_sink sink{};
  // A file's state: open (fd >= 0), or, once opened, closed for a while or for good.
  int fd = -1;
  bool closable = false;    // a regular file opened by path, which may be closed for a while
  bool regular = false;     // a regular file, whose writes raise no SIGPIPE
  FileIdentity identity;    // of the file as first opened
  bool lost_write = false;  // closing it for a while reported a failed write
  int system_error = 0;     // the system's reason for its failure, where it gave one
  // Among the crop's closable open files, in the order of their last writes.
  Destination* older = nullptr;
  Destination* newer = nullptr;
};

// The files one crop holds open, how many it may, and what each file it opened is, so that
// no two outputs, nor an output and the input, write to one file.
struct OpenFiles {
  std::size_t most = open_file_budget();
  std::size_t open = 0;           // files open, closable or not
  Destination* oldest = nullptr;  // the closable ones, written least recently first
  Destination* newest = nullptr;
  const FileIdentity* input = nullptr;  // the input's file, when it has one
  std::set<FileIdentity> written;       // every regular file opened for an output
};

// Opens the destination for its first bytes: creates or truncates a file, or nothing for a
// sink. Raises "Error opening file", or "Input and output are the same file" and "Another
// output writes to the same file" when the file turns out to be the input or one that another
// output opened, which is then left as it was.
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

}  // namespace tolvane

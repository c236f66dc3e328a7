#include "crop/destination.h"

namespace tolvane {

namespace {

// The closable open files form a list from the one written least recently to the newest.
void unlink_closable(Destination& destination, OpenFiles& files) {
  (destination.older != nullptr ? destination.older->newer : files.oldest) = destination.newer;
  (destination.newer != nullptr ? destination.newer->older : files.newest) = destination.older;
  destination.older = destination.newer = nullptr;
}

void append_closable(Destination& destination, OpenFiles& files) {
  destination.older = files.newest;
  (files.newest != nullptr ? files.newest->newer : files.oldest) = &destination;
  files.newest = &destination;
}

void note_open(Destination& destination, OpenFiles& files) {
  ++files.open;
  if (destination.closable) append_closable(destination, files);
}

void note_closed(Destination& destination, OpenFiles& files) {
  --files.open;
  if (destination.closable) unlink_closable(destination, files);
  destination.fd = -1;
}

// Closes for a while the file written least recently among those that may be closed; false
// when there is none. A file that may not (a pipe, standard output) stays open.
bool close_oldest(OpenFiles& files) {
  Destination* const oldest = files.oldest;
  if (oldest == nullptr) return false;
  // A failure reported here belongs to that file's window, which learns of it when it closes.
  if (!close_file(oldest->fd)) {
    oldest->lost_write = true;
    oldest->system_error = last_system_error();
  }
  note_closed(*oldest, files);
  return true;
}

// Opens a file, making room for it first within the budget, and again whenever the system has
// no descriptor left, while the crop has a file of its own to close. Fails the destination
// with the system's reason when it cannot.
template <class Open>
int open_with_room(Destination& destination, OpenFiles& files, Open open) {
  if (files.open >= files.most) close_oldest(files);
  for (;;) {
    const int fd = open();
    if (fd >= 0) return fd;
    const int error = last_system_error();
    if (!out_of_descriptors() || !close_oldest(files)) {
      destination.system_error = error;
      throw "Error opening file";
    }
  }
}

// Closes a file just opened that no output may write to, before anything is written to it.
[[noreturn]] void refuse(Destination& destination, const char* message) {
  close_file(destination.fd);
  destination.fd = -1;
  throw message;
}

}  // namespace

void open_destination(Destination& destination, OpenFiles& files) {
  if (destination.path == nullptr) return;
  bool standard_output = false;
  destination.fd = open_with_room(destination, files, [&] {
    return open_output_file(destination.path, destination.create_new, standard_output);
  });
  // The file is looked at before it is truncated: a path that reached the input, or another
  // output's regular file, only after the crop looked at the paths (a link made meanwhile, a
  // name that no folder held yet) leaves it whole.
  bool regular = false;
  const bool known = file_identity(destination.fd, destination.identity, regular);
  if (known && !destination.create_new) {
    if (files.input != nullptr && destination.identity == *files.input) {
      refuse(destination, "Input and output are the same file");
    }
    if (regular && files.written.contains(destination.identity)) {
      refuse(destination, "Another output writes to the same file");
    }
  }
  if (known && regular) files.written.insert(destination.identity);
  // Standard output goes on from where it stands; any other file starts empty.
  if (regular && !standard_output && !destination.create_new &&
      !empty_output_file(destination.fd)) {
    destination.system_error = last_system_error();
    refuse(destination, "Error opening file");
  }
  // Only a file opened by its own path may be closed and opened again by it; one that stands
  // for standard output is a duplicate of the stream.
  destination.closable = known && regular && !standard_output;
  destination.regular = known && regular;
  note_open(destination, files);
}

void write_destination(Destination& destination, OpenFiles& files, const std::uint8_t* bytes,
                       std::int64_t count) {
  if (count <= 0) return;
  if (destination.path == nullptr) {
    int result = -1;
    try {
      result =
          destination.sink.write(destination.sink.user, bytes, static_cast<std::size_t>(count));
    } catch (...) {  // a caller's callback that breaks the rule fails its own output alone
    }
    if (result != 0) throw "Error writing file";
    return;
  }
  if (destination.fd < 0) {
    destination.fd =
        open_with_room(destination, files, [&] { return reopen_output_file(destination.path); });
    FileIdentity identity;
    bool regular = false;
    if (!file_identity(destination.fd, identity, regular) || !(identity == destination.identity)) {
      refuse(destination, "Error opening file");
    }
    note_open(destination, files);
  }
  if (destination.closable) {
    unlink_closable(destination, files);
    append_closable(destination, files);
  }
  const bool may_raise = !destination.regular || file_size_limited();
  if (!write_file(destination.fd, bytes, count, may_raise)) {
    destination.system_error = last_system_error();
    throw "Error writing file";
  }
}

void close_destination(Destination& destination, OpenFiles& files) {
  bool closed = true;
  if (destination.fd >= 0) {
    closed = close_file(destination.fd);
    if (!closed) destination.system_error = last_system_error();
    note_closed(destination, files);
  }
  if (!closed || destination.lost_write) throw "Error writing file";
}

void abandon_destination(Destination& destination, OpenFiles& files) {
  if (destination.fd < 0) return;
  close_file(destination.fd);
  note_closed(destination, files);
}

}  // namespace tolvane

#include "crop/destination.h"

#include <algorithm>

namespace {

void forget(Destination& destination, OpenFiles& files) {
  files.open.erase(std::remove(files.open.begin(), files.open.end(), &destination),
                   files.open.end());
}

// Makes room for one more open file, closing for a while the one written least recently among
// those that may be closed. A file that may not (a pipe, standard output) stays open, even
// past the limit.
void make_room(OpenFiles& files) {
  if (files.open.size() < files.most) return;
  Destination* oldest = nullptr;
  for (Destination* open : files.open) {
    if (open->closable && (oldest == nullptr || open->last_write < oldest->last_write)) {
      oldest = open;
    }
  }
  if (oldest == nullptr) return;
  // A failure reported here belongs to that file's window, which learns of it when it closes.
  if (!close_file(oldest->fd)) oldest->lost_write = true;
  oldest->fd = -1;
  forget(*oldest, files);
}

void note_open(Destination& destination, OpenFiles& files) {
  files.open.push_back(&destination);
  destination.last_write = ++files.clock;
}

}  // namespace

void open_destination(Destination& destination, OpenFiles& files) {
  if (destination.path == nullptr) return;
  make_room(files);
  bool standard_output = false;
  destination.fd = open_output_file(destination.path, destination.create_new, standard_output);
  if (destination.fd < 0) throw "Error opening file";
  // Only a file opened by its own path may be closed and opened again by it; one that stands
  // for standard output is a duplicate of the stream.
  bool regular = false;
  destination.closable =
      !standard_output && file_identity(destination.fd, destination.identity, regular) && regular;
  note_open(destination, files);
}

void write_destination(Destination& destination, OpenFiles& files, const std::uint8_t* bytes,
                       std::int64_t count) {
  if (count <= 0) return;
  if (destination.path == nullptr) {
    if (destination.sink.write(destination.sink.user, bytes, static_cast<std::size_t>(count)) !=
        0) {
      throw "Error writing file";
    }
    return;
  }
  if (destination.fd < 0) {
    make_room(files);
    destination.fd = reopen_output_file(destination.path);
    if (destination.fd < 0) throw "Error opening file";
    note_open(destination, files);
    FileIdentity identity;
    bool regular = false;
    if (!file_identity(destination.fd, identity, regular) || !(identity == destination.identity)) {
      throw "Error opening file";
    }
  }
  destination.last_write = ++files.clock;
  if (!write_file(destination.fd, bytes, count)) throw "Error writing file";
}

void close_destination(Destination& destination, OpenFiles& files) {
  bool closed = true;
  if (destination.fd >= 0) {
    closed = close_file(destination.fd);
    destination.fd = -1;
    forget(destination, files);
  }
  if (!closed || destination.lost_write) throw "Error writing file";
}

void abandon_destination(Destination& destination, OpenFiles& files) {
  if (destination.fd < 0) return;
  close_file(destination.fd);
  destination.fd = -1;
  forget(destination, files);
}

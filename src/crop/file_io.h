// The engine's whole contact with the platform's files, by descriptor: what an input file and
// an output file need, and a few questions about paths. Everything platform-specific about
// files lives behind this header, in file_io_posix.cpp and file_io_windows.cpp. Paths are
// UTF-8; Windows takes them in UTF-16, converted there.
//
// A call that fails leaves the system's reason for last_system_error() to give, and no call
// raises a signal or changes a setting of the process: the engine is a library, and its host
// owns both.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace tolvane {

// The reason the system gave for the last call here that failed, on this thread: errno on
// POSIX, the Windows error code on Windows; 0 when it gave none.
int last_system_error();

// Whether that reason is that the process, or the system, has no descriptor left to open one
// more file with (EMFILE, ENFILE), so that closing one of the crop's own would let it open.
bool out_of_descriptors();

// The system's text for a reason, in UTF-8.
std::string system_error_text(int error);

// Opens a file for reading; -1 on failure.
int open_input_file(const char* path);

// Asks for a larger buffer where the descriptor is a pipe or a FIFO (on Linux, up to 1 MiB and
// no more than the system allows), so that the process at the other end can go on while this
// one is busy with what it read or is about to write, and each call moves more. A refusal, or
// a system without the request, leaves the buffer as it was: nothing fails for it.
void widen_pipe(int fd);

// Standard input's descriptor, in binary mode.
int standard_input_file();

// Where a descriptor's read position stands, or -1 where it has none (a pipe).
std::int64_t file_position(int fd);

// One read: up to count bytes, as many as the file or pipe has at hand, so that a pipe whose
// writer waits is never waited on for more than it holds; a descriptor that does not block
// is waited on until it has some. 0 at the end, -1 on an error.
std::int64_t read_file(int fd, std::uint8_t* bytes, std::int64_t count);

// Moves the read position count bytes on without reading them; false on failure. A seek past
// the end succeeds, as the platforms have it.
bool skip_file(int fd, std::int64_t count);

// The length of a regular file, else -1: pipes, devices, and whatever cannot tell.
std::int64_t regular_file_size(int fd);

// Opens a file for writing, created if it is not there, but not yet truncated (see
// empty_output_file), so that what it turns out to be can be checked first; with create_new
// it is only created, never reused. A path that names standard output (and is not to be
// created new) opens as a duplicate of that stream, which goes on from where it stands: a file
// opened for appending keeps its bytes, and a socket works as a pipe does; `standard_output`
// says which it was. -1 on failure.
int open_output_file(const char* path, bool create_new, bool& standard_output);

// Truncates an output file just opened to empty; false on failure.
bool empty_output_file(int fd);

// Opens again, for appending, an output file that was closed before its end; -1 on failure.
// Whether it is still the same file is for file_identity to tell.
int reopen_output_file(const char* path);

// Writes all count bytes; false on a failure. A descriptor that does not block is waited on.
// With `quietly`, a write into a pipe that nobody reads, or past the limit on a file's size,
// fails without a signal reaching the process (see may_raise_signals).
bool write_file(int fd, const std::uint8_t* bytes, std::int64_t count, bool quietly);

// Whether the process has a limit on the size of the files it writes, past which a write to a
// regular file raises SIGXFSZ; asked before each write to one, since a thread may set it at
// any time. A write to anything else (a pipe, a socket) may raise SIGPIPE. A write that can
// raise neither is not quieted, which would cost calls for nothing.
bool file_size_limited();

// false when the system reports a failure: some file systems (NFS among them) report a failed
// write only when the file is closed.
bool close_file(int fd);

// What names one file whatever the path to it: its device and inode, or on Windows its volume
// and identifier.
struct FileIdentity {
  std::uint64_t volume = 0;
  std::uint64_t file[2] = {0, 0};
  auto operator<=>(const FileIdentity&) const = default;
};

// The identity of the file behind a descriptor, and whether it is a regular file; false when
// the system cannot tell.
bool file_identity(int fd, FileIdentity& identity, bool& regular);

// What writing to a path would write to, as far as can be told before it is opened: the file
// it names (through links, and standard output's for a name of that stream), or, for a name
// that is not there yet, the folder it would be made in and the name in it (in one case on
// Windows, whose file systems ignore it).
struct OutputTarget {
  bool exists = false;
  FileIdentity identity;  // of the file, or of its folder when it does not exist yet
  std::string name;       // in that folder, when it does not exist yet
  auto operator<=>(const OutputTarget&) const = default;
};

// Looks up the targets of many paths, each folder and standard output once.
struct TargetLookup {
  bool standard_output_known = false;
  FileIdentity standard_output;
  std::map<std::string, std::optional<FileIdentity>> folders;
};

TargetLookup make_target_lookup();

// False when neither the file nor its folder can be found: then opening it fails too.
bool output_target(const char* path, TargetLookup& lookup, OutputTarget& target);

// Whether the file is the null device, which keeps nothing, so that any number of outputs may
// write to it.
bool is_null_device(const FileIdentity& identity);

// How many output files one crop may hold open at once: a quarter of what the process may
// open (RLIMIT_NOFILE on POSIX), between 16 and 4096, which leaves the rest to the program and
// to a second crop at the same time. A crop that still finds no descriptor left closes one of
// its own (out_of_descriptors).
std::size_t open_file_budget();

// Whether the two paths name one existing file: the same identity, so that links and, on
// Windows, other spellings count. A path that names no file yet cannot be the input.
bool same_file(const char* path, const char* other_path);

// Whether writing to the path writes to this process's standard output: the path names the
// same file, pipe or device as descriptor 1, or it is one of the names of that stream.
bool names_standard_output(const char* path);

}  // namespace tolvane

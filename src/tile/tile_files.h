// The files around the tiles, as tolvane-tile finds and leaves them: what stands at a tile's
// name and where its bytes go, how two names compare as files, the folders a run makes, the
// temporary names it writes under, and how a tile takes its name. Paths are UTF-8; failures
// come back as the system's error, never raised.
#pragma once

#include <compare>
#include <cstdint>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <system_error>
#include <vector>

// What names one file whatever the path to it: on POSIX its device and inode, on Windows its
// volume and index.
struct FileId {
  std::uint64_t volume = 0;
  std::uint64_t file = 0;
  auto operator<=>(const FileId&) const = default;
};

// The file a path names, through links; nothing when there is none.
std::optional<FileId> identity_of(const std::string& path);

// The file that standard input reads, when it is one (a file, a pipe, a device).
std::optional<FileId> identity_of_standard_input();

// Whether the file is the null device, which keeps nothing.
bool is_null_device(const FileId& file);

// Whether a name is one that Windows gives a device in every folder (NUL, CON, COM1, ...),
// which no file stands behind; never on POSIX.
bool is_device_name(const std::string& name);

// Where a tile's bytes go. A name that is a link is followed to its target, as tolvane
// follows it: a regular file there, or none yet, is written under a temporary name beside it
// and takes its place by a rename; a FIFO, a device or another special file is written into
// directly, as tolvane writes into it.
struct TileTarget {
  enum class Kind { kFile, kSpecial, kFolder };
  Kind kind = Kind::kFile;
  std::string path;  // the name, its links followed
  bool exists = false;
};

// The target of a tile's name, or the system's error (a loop of links).
std::optional<TileTarget> target_of(const std::string& name, std::error_code& error);

// What two targets share when they write one file: their folder as the system resolves it
// (links, "..", and on Windows case) and the name in it, or a special file's identity; empty
// when the folder cannot be found. `folders` keeps each folder's, so that each is resolved
// once for many tiles.
std::string file_key(const TileTarget& target, std::map<std::string, std::string>& folders);

// The folders that these names need and that do not exist yet, parents first, each once.
std::vector<std::string> missing_folders(const std::vector<std::string>& names);

std::error_code make_folder(const std::string& path);

// Removes a folder that the run made, if it is empty.
void remove_empty_folder(const std::string& path);

// A fresh name for a tile's temporary file, beside its target and hidden: short, so that a
// target of any valid length has one, and random, so that no other run, even one with this
// run's process id, picks it.
std::string temporary_name(const std::string& target, std::mt19937_64& random);

// Renames a finished temporary file over its target.
std::error_code replace_file(const std::string& from, const std::string& to);

std::error_code remove_file(const std::string& path);

// Writes a file's bytes, and a folder's names, through to the disk.
std::error_code sync_file(const std::string& path);
std::error_code sync_folder(const std::string& path);

// The whole of a file, or of standard input for "-".
std::optional<std::string> read_whole(const std::string& name, std::error_code& error);

// Writes a new file whole under `path`, which must not exist yet.
std::error_code write_new_file(const std::string& path, const std::string& bytes);

// Writes the bytes into a special file (a FIFO, a device) that is there.
std::error_code write_into_file(const std::string& path, const std::string& bytes);

// The folder of a path: "." for a name without one.
std::string folder_of(const std::string& path);

// The system's reason for the last failed call, as the library gives it for an output: errno
// on POSIX, the Windows error code on Windows.
int system_error_now();

// Whether an output's system_error says that its name was taken already, so that the file
// there is not the run's.
bool is_taken_error(int system_error);

// The file calls on Windows, whose file interface takes paths in UTF-16: the engine's UTF-8
// paths are converted here, in this one place, so that a name in any script opens. Files are
// the C runtime's descriptors, in binary mode.
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <windows.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <string>

#include "crop/file_io.h"

namespace {

std::wstring wide_from_utf8(const char* text) {
  const int length = MultiByteToWideChar(CP_UTF8, 0, text, -1, nullptr, 0);
  if (length <= 0) return {};
  std::wstring wide(static_cast<std::size_t>(length), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text, -1, wide.data(), length);
  wide.pop_back();  // the terminating zero, which the string keeps on its own
  return wide;
}

// What names a file whatever the spelling of its path (case, ".\", "/" for "\", links): the
// volume and the file's identifier on it. The 64-bit volume serial and 128-bit identifier of
// FileIdInfo (Windows 8 and later) are unique on every file system, ReFS among them, whose
// 64-bit file indices need not be; where the system cannot give them, the 32-bit serial and
// the 64-bit index are what there is.
bool identity_of_handle(HANDLE handle, FileIdentity& identity) {
  if (handle == INVALID_HANDLE_VALUE) return false;
  FILE_ID_INFO file_id{};
  if (GetFileInformationByHandleEx(handle, FileIdInfo, &file_id, sizeof file_id)) {
    identity.volume = file_id.VolumeSerialNumber;
    std::memcpy(identity.file, &file_id.FileId, sizeof identity.file);
    return true;
  }
  BY_HANDLE_FILE_INFORMATION information{};
  if (!GetFileInformationByHandle(handle, &information)) return false;
  identity.volume = information.dwVolumeSerialNumber;
  identity.file[0] = std::uint64_t{information.nFileIndexHigh} << 32 | information.nFileIndexLow;
  identity.file[1] = 0;
  return true;
}

// Opens the path only to ask what it is: no access to its bytes, and shared with everyone.
bool identity_of_path(const char* path, FileIdentity& identity) {
  const std::wstring wide_path = wide_from_utf8(path);
  if (wide_path.empty()) return false;
  const HANDLE handle =
      CreateFileW(wide_path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                  nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return false;
  const bool known = identity_of_handle(handle, identity);
  CloseHandle(handle);
  return known;
}

bool is_console_name(const char* path) {
  return _stricmp(path, "CON") == 0 || _stricmp(path, "CONOUT$") == 0;
}

// Whether writing to the path is writing to this process's standard output: the same file as
// standard output, or the console's name while standard output is the console. CON names the
// console whatever standard output is, so while that is a file, CON is opened as a path.
bool writes_to_standard_output(const char* path) {
  const HANDLE standard_output = GetStdHandle(STD_OUTPUT_HANDLE);
  DWORD console_mode = 0;
  if (is_console_name(path)) return GetConsoleMode(standard_output, &console_mode) != 0;
  FileIdentity handed_over{}, named{};
  return identity_of_handle(standard_output, handed_over) && identity_of_path(path, named) &&
         handed_over == named;
}

int open_path(const char* path, int flags) {
  const std::wstring wide_path = wide_from_utf8(path);
  if (wide_path.empty()) return -1;
  return _wopen(wide_path.c_str(), flags | _O_BINARY | _O_NOINHERIT, _S_IREAD | _S_IWRITE);
}

}  // namespace

int open_input_file(const char* path) {
  return open_path(path, _O_RDONLY);
}

int standard_input_file() {
  _setmode(0, _O_BINARY);
  return 0;
}

std::int64_t file_position(int fd) {
  return GetFileType(reinterpret_cast<HANDLE>(_get_osfhandle(fd))) == FILE_TYPE_DISK
             ? _lseeki64(fd, 0, SEEK_CUR)
             : -1;
}

std::int64_t read_file(int fd, std::uint8_t* bytes, std::int64_t count) {
  const int moved = _read(fd, bytes, static_cast<unsigned>(std::min<std::int64_t>(count, INT_MAX)));
  return moved > 0 ? moved : 0;
}

bool skip_file(int fd, std::int64_t count) {
  return _lseeki64(fd, count, SEEK_CUR) >= 0;
}

std::int64_t regular_file_size(int fd) {
  struct _stat64 status {};
  if (_fstat64(fd, &status) != 0 || (status.st_mode & _S_IFMT) != _S_IFREG) return -1;
  return status.st_size;
}

int open_output_file(const char* path, bool create_new, bool& standard_output) {
  // A duplicate of descriptor 1, which goes on from where standard output stands; opening the
  // path again would truncate a file behind it.
  standard_output = writes_to_standard_output(path);
  if (standard_output) return _dup(1);
  return open_path(path, _O_WRONLY | _O_CREAT | (create_new ? _O_EXCL : _O_TRUNC));
}

int reopen_output_file(const char* path) {
  return open_path(path, _O_WRONLY | _O_APPEND);
}

bool write_file(int fd, const std::uint8_t* bytes, std::int64_t count) {
  while (count > 0) {
    const int moved =
        _write(fd, bytes, static_cast<unsigned>(std::min<std::int64_t>(count, INT_MAX)));
    if (moved <= 0) return false;
    bytes += moved;
    count -= moved;
  }
  return true;
}

bool close_file(int fd) {
  return _close(fd) == 0;
}

bool file_identity(int fd, FileIdentity& identity, bool& regular) {
  const auto handle = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
  if (!identity_of_handle(handle, identity)) return false;
  regular = GetFileType(handle) == FILE_TYPE_DISK;
  return true;
}

// The C runtime opens 8192 descriptors at most.
std::size_t open_file_budget() {
  return 2048;
}

bool same_file(const char* path, const char* other_path) {
  FileIdentity one{}, other{};
  return identity_of_path(path, one) && identity_of_path(other_path, other) && one == other;
}

bool names_standard_output(const char* path) {
  // The console, which has no identity as a file, by its device names.
  if (is_console_name(path)) return true;
  FileIdentity standard_output{}, named{};
  return identity_of_handle(GetStdHandle(STD_OUTPUT_HANDLE), standard_output) &&
         identity_of_path(path, named) && standard_output == named;
}

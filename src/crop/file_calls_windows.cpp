// The file calls on Windows, whose file interface takes paths in UTF-16: the engine's UTF-8
// paths are converted here, in this one place, so that a name in any script opens.
#include <io.h>
#include <sys/stat.h>
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>

#include "crop/file_calls.h"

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
struct FileIdentity {
  bool has_file_id = false;
  FILE_ID_INFO file_id{};
  DWORD volume = 0;
  DWORD index_high = 0;
  DWORD index_low = 0;
};

bool operator==(const FileIdentity& a, const FileIdentity& b) {
  if (a.has_file_id && b.has_file_id) {
    return a.file_id.VolumeSerialNumber == b.file_id.VolumeSerialNumber &&
           std::memcmp(&a.file_id.FileId, &b.file_id.FileId, sizeof a.file_id.FileId) == 0;
  }
  return a.volume == b.volume && a.index_high == b.index_high && a.index_low == b.index_low;
}

bool identity_of_handle(HANDLE handle, FileIdentity& identity) {
  BY_HANDLE_FILE_INFORMATION information{};
  if (handle == INVALID_HANDLE_VALUE || !GetFileInformationByHandle(handle, &information)) {
    return false;
  }
  identity.volume = information.dwVolumeSerialNumber;
  identity.index_high = information.nFileIndexHigh;
  identity.index_low = information.nFileIndexLow;
  identity.has_file_id = GetFileInformationByHandleEx(handle, FileIdInfo, &identity.file_id,
                                                      sizeof identity.file_id) != 0;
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

// A new stream on a duplicate of descriptor 1, which goes on from where standard output
// stands; opening the path again would truncate a file behind it.
std::FILE* open_standard_output() {
  const int duplicate = _dup(1);
  if (duplicate < 0) return nullptr;
  std::FILE* stream = _fdopen(duplicate, "wb");
  if (stream == nullptr) _close(duplicate);
  return stream;
}

}  // namespace

std::FILE* open_file(const char* path, const char* mode) {
  const bool to_standard_output = std::strcmp(mode, "wb") == 0 && writes_to_standard_output(path);
  const std::wstring wide_path = wide_from_utf8(path);
  const std::wstring wide_mode = wide_from_utf8(mode);
  if (wide_path.empty()) return nullptr;
  std::FILE* stream =
      to_standard_output ? open_standard_output() : _wfopen(wide_path.c_str(), wide_mode.c_str());
  if (stream != nullptr) std::setvbuf(stream, nullptr, _IONBF, 0);
  return stream;
}

std::size_t read_file(std::FILE* stream, std::uint8_t* bytes, std::size_t count) {
  const int moved =
      _read(_fileno(stream), bytes,
            static_cast<unsigned>(std::min<std::size_t>(count, std::numeric_limits<int>::max())));
  return moved > 0 ? static_cast<std::size_t>(moved) : 0;
}

int seek_file_forward(std::FILE* stream, std::int64_t count) {
  return _lseeki64(_fileno(stream), count, SEEK_CUR) < 0 ? -1 : 0;
}

std::int64_t regular_file_size(std::FILE* stream) {
  struct _stat64 status {};
  if (_fstat64(_fileno(stream), &status) != 0 || (status.st_mode & _S_IFMT) != _S_IFREG) return -1;
  return status.st_size;
}

bool same_file(const char* input_path, const char* output_path) {
  FileIdentity input{}, output{};
  return identity_of_path(input_path, input) && identity_of_path(output_path, output) &&
         input == output;
}

bool names_standard_output(const char* path) {
  // The console, which has no identity as a file, by its device names.
  if (is_console_name(path)) return true;
  FileIdentity standard_output{}, named{};
  return identity_of_handle(GetStdHandle(STD_OUTPUT_HANDLE), standard_output) &&
         identity_of_path(path, named) && standard_output == named;
}

// The file calls on Windows, whose file interface takes paths in UTF-16: the engine's UTF-8
// paths are converted here, in this one place, so that a name in any script opens.
#include <sys/stat.h>
#include <windows.h>

#include <cstdio>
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
// volume and the file's index on it.
struct FileIdentity {
  DWORD volume;
  DWORD index_high;
  DWORD index_low;
  bool operator==(const FileIdentity&) const = default;
};

bool identity_of_handle(HANDLE handle, FileIdentity& identity) {
  BY_HANDLE_FILE_INFORMATION information{};
  if (handle == INVALID_HANDLE_VALUE || !GetFileInformationByHandle(handle, &information)) {
    return false;
  }
  identity = {information.dwVolumeSerialNumber, information.nFileIndexHigh,
              information.nFileIndexLow};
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

}  // namespace

std::FILE* open_file(const char* path, const char* mode) {
  const std::wstring wide_path = wide_from_utf8(path);
  const std::wstring wide_mode = wide_from_utf8(mode);
  if (wide_path.empty()) return nullptr;
  std::FILE* stream = _wfopen(wide_path.c_str(), wide_mode.c_str());
  if (stream != nullptr) std::setvbuf(stream, nullptr, _IONBF, 0);
  return stream;
}

int seek_file_forward(std::FILE* stream, std::int64_t count) {
  return _fseeki64(stream, count, SEEK_CUR);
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
  for (const char* name : {"CON", "CONOUT$"}) {
    if (_stricmp(path, name) == 0) return true;
  }
  FileIdentity standard_output{}, named{};
  return identity_of_handle(GetStdHandle(STD_OUTPUT_HANDLE), standard_output) &&
         identity_of_path(path, named) && standard_output == named;
}

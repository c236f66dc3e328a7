// Running the tool as a process on Windows: CreateProcessW with the arguments quoted as the C
// runtime splits them again, and both pipes read on threads of their own.
#include <windows.h>

#include <stdexcept>
#include <thread>

#include "support/run.h"

namespace {

std::wstring wide_from_utf8(const std::string& text) {
  if (text.empty()) return {};
  const int length =
      MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(length), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), length);
  return wide;
}

// One argument as CommandLineToArgvW and the C runtime read it back: in quotes, with each
// quote escaped and the backslashes before a quote (or before the closing one) doubled.
void append_quoted(std::wstring& line, const std::wstring& argument) {
  line += L'"';
  std::size_t backslashes = 0;
  for (const wchar_t c : argument) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    line.append(c == L'"' ? 2 * backslashes + 1 : backslashes, L'\\');
    backslashes = 0;
    line += c;
  }
  line.append(2 * backslashes, L'\\');
  line += L'"';
}

std::thread drain(HANDLE pipe, std::string& text) {
  return std::thread([pipe, &text] {
    char buffer[1 << 16];
    DWORD read = 0;
    while (ReadFile(pipe, buffer, sizeof buffer, &read, nullptr) && read > 0) {
      text.append(buffer, read);
    }
    CloseHandle(pipe);
  });
}

}  // namespace

RunResult run_process(const std::vector<std::string>& command, const RunOptions& options) {
  if (options.file_size_limit >= 0 || options.address_space_limit >= 0 ||
      options.open_files_limit >= 0 || options.measure_memory) {
    throw std::runtime_error("resource limits and peak memory are POSIX only");
  }
  SECURITY_ATTRIBUTES inherited{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE out_read, out_write, err_read, err_write;
  if (!CreatePipe(&out_read, &out_write, &inherited, 0) ||
      !CreatePipe(&err_read, &err_write, &inherited, 0)) {
    throw std::runtime_error("CreatePipe failed");
  }
  SetHandleInformation(out_read, HANDLE_FLAG_INHERIT, 0);
  SetHandleInformation(err_read, HANDLE_FLAG_INHERIT, 0);
  HANDLE standard_output = out_write;
  if (!options.standard_output_file.empty()) {
    standard_output = CreateFileW(wide_from_utf8(options.standard_output_file).c_str(),
                                  GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherited,
                                  CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (standard_output == INVALID_HANDLE_VALUE) throw std::runtime_error("CreateFileW failed");
  }

  std::wstring line;
  for (const std::string& argument : command) {
    if (!line.empty()) line += L' ';
    append_quoted(line, wide_from_utf8(argument));
  }
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = INVALID_HANDLE_VALUE;
  startup.hStdOutput = standard_output;
  startup.hStdError = err_write;
  PROCESS_INFORMATION process{};
  const std::wstring program = wide_from_utf8(command[0]);
  const std::wstring folder = wide_from_utf8(options.working_directory);
  const BOOL started =
      CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, TRUE, 0, nullptr,
                     folder.empty() ? nullptr : folder.c_str(), &startup, &process);
  CloseHandle(out_write);
  CloseHandle(err_write);
  if (standard_output != out_write) CloseHandle(standard_output);
  if (!started) throw std::runtime_error("CreateProcessW failed");

  RunResult result{};
  std::thread out_thread = drain(out_read, result.output);
  std::thread err_thread = drain(err_read, result.errors);
  WaitForSingleObject(process.hProcess, INFINITE);
  out_thread.join();
  err_thread.join();
  DWORD code = 0;
  GetExitCodeProcess(process.hProcess, &code);
  CloseHandle(process.hProcess);
  CloseHandle(process.hThread);
  result.status = static_cast<int>(code);
  return result;
}

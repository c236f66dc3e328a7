// Running the tool, and the files around it: what every platform shares.
#include "support/run.h"

#include "support/crop_check.h"

#include <fstream>
#include <optional>
#include <random>
#include <stdexcept>

namespace {

// A digest of a regular file's bytes (FNV-1a, and the length), read in pieces so that a
// large input costs the test no memory; nothing for anything else, such as a FIFO.
std::optional<std::pair<std::uint64_t, std::uint64_t>> file_digest(const std::string& path) {
  std::error_code error;
  if (!std::filesystem::is_regular_file(path_from_utf8(path), error)) return std::nullopt;
  std::ifstream stream(path_from_utf8(path), std::ios::binary);
  std::uint64_t hash = 14695981039346656037u;
  std::uint64_t length = 0;
  char buffer[1 << 16];
  while (stream.read(buffer, sizeof buffer) || stream.gcount() > 0) {
    for (std::streamsize i = 0; i < stream.gcount(); ++i) {
      hash = (hash ^ static_cast<std::uint8_t>(buffer[i])) * 1099511628211u;
    }
    length += static_cast<std::uint64_t>(stream.gcount());
  }
  return std::pair{hash, length};
}

}  // namespace

std::filesystem::path path_from_utf8(const std::string& utf8) {
  return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

std::string utf8_of(const std::filesystem::path& path) {
  const std::u8string utf8 = path.u8string();
  return std::string(utf8.begin(), utf8.end());
}

RunResult run_tolvane(const std::vector<std::string>& arguments, const RunOptions& options) {
  std::vector<std::string> command{TOLVANE_BINARY};
  command.insert(command.end(), arguments.begin(), arguments.end());
  const auto input_before = arguments.empty() ? std::nullopt : file_digest(arguments[0]);
  const RunResult result = run_process(command, options);
  if (!options.expect_standard_error && !result.errors.empty()) {
    ADD_FAILURE() << "standard error: " << result.errors;
  }
  if (input_before && file_digest(arguments[0]) != input_before) {
    ADD_FAILURE() << "the run changed its input " << arguments[0];
  }
  return result;
}

std::vector<std::string> crop_arguments(const std::string& input, const std::string& output,
                                        const Window& window) {
  return {input,
          output,
          std::to_string(window.x1),
          std::to_string(window.y1),
          std::to_string(window.x2),
          std::to_string(window.y2)};
}

void expect_crop_succeeds(const ByteVector& input, const Window& window,
                          const ByteVector& trailing_profile) {
  TempDir dir;
  const std::string in = dir.file("in.bmp");
  const std::string out = dir.file("out.bmp");
  write_file(in, input);
  const RunResult run = run_tolvane(crop_arguments(in, out, window));
  EXPECT_EQ(run.output, reading(in) + writing(out));
  ASSERT_EQ(run.status, 0);
  EXPECT_EQ(crop_faults(input, read_file(out), window, trailing_profile),
            std::vector<std::string>{});
}

TempDir::TempDir() {
  std::random_device entropy;
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::filesystem::path path =
        std::filesystem::temp_directory_path() / ("tolvane-test-" + std::to_string(entropy()));
    if (std::filesystem::create_directory(path)) {
      path_ = path;
      return;
    }
  }
  throw std::runtime_error("no temporary directory");
}

TempDir::~TempDir() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

ByteVector read_file(const std::string& path) {
  std::ifstream stream(path_from_utf8(path), std::ios::binary | std::ios::ate);
  if (!stream) throw std::runtime_error("cannot read " + path);
  ByteVector bytes(static_cast<std::size_t>(stream.tellg()));
  stream.seekg(0);
  stream.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  if (!stream) throw std::runtime_error("cannot read " + path);
  return bytes;
}

void write_file(const std::string& path, const ByteVector& bytes) {
  std::ofstream stream(path_from_utf8(path), std::ios::binary);
  stream.write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
  if (!stream) throw std::runtime_error("cannot write " + path);
}

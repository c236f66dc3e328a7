#include "tile/tile_run.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <system_error>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <process.h>
#else
#include <unistd.h>
#include <csignal>
#endif

namespace {

namespace fs = std::filesystem;

// More tiles than this are more likely a mistake than a wish, and each costs memory.
constexpr std::size_t kMostTiles = 1 << 20;

void say(const std::string& text) {
  std::fprintf(stderr, "tolvane-tile: %s\n", text.c_str());
}

fs::path path_of(const std::string& utf8) {
  return fs::path(std::u8string(utf8.begin(), utf8.end()));
}

std::string utf8_of(const fs::path& path) {
  const std::u8string utf8 = path.u8string();
  return std::string(utf8.begin(), utf8.end());
}

int process_id() {
#ifdef _WIN32
  return _getpid();
#else
  return static_cast<int>(getpid());
#endif
}

// The whole of the list file, or of standard input.
std::optional<std::string> read_text(const std::string& name) {
  if (name == "-") {
#ifdef _WIN32
    _setmode(0, _O_BINARY);
#endif
    std::string text(std::istreambuf_iterator<char>(std::cin), {});
    if (std::cin.bad()) return std::nullopt;
    return text;
  }
  std::ifstream stream(path_of(name), std::ios::binary);
  if (!stream) return std::nullopt;
  std::string text(std::istreambuf_iterator<char>(stream), {});
  if (stream.bad()) return std::nullopt;
  return text;
}

// The input with its header's bytes, which tolvane-tile read to learn the image's size, given
// again before the rest, so that a pipe is read once.
struct Replay {
  tolvane_source input;
  unsigned char header[TOLVANE_HEADER_BYTES];
  std::size_t size = 0;
  std::size_t given = 0;
};

std::int64_t replay_read(void* user, void* bytes, std::size_t count) {
  auto& replay = *static_cast<Replay*>(user);
  if (replay.given < replay.size) {
    const std::size_t part = std::min(count, replay.size - replay.given);
    std::memcpy(bytes, replay.header + replay.given, part);
    replay.given += part;
    return static_cast<std::int64_t>(part);
  }
  return replay.input.read(replay.input.user, bytes, count);
}

int replay_skip(void* user, std::uint64_t count) {
  auto& replay = *static_cast<Replay*>(user);
  const std::size_t part =
      static_cast<std::size_t>(std::min<std::uint64_t>(count, replay.size - replay.given));
  replay.given += part;
  count -= part;
  return count == 0 ? 0 : replay.input.skip(replay.input.user, count);
}

std::int64_t replay_size(void* user) {
  const auto& replay = *static_cast<const Replay*>(user);
  return replay.input.size != nullptr ? replay.input.size(replay.input.user) : -1;
}

// The progress line on standard error, which updates in place: tiles done of the total, and
// what has been read.
struct Progress {
  std::size_t tiles;
  std::int64_t input_size;  // -1 for a pipe
  std::string shown;
  std::chrono::steady_clock::time_point when{};
};

int show_progress(void* user, const tolvane_event* event) {
  if (event->kind != TOLVANE_EVENT_PROGRESS) return 0;
  auto& progress = *static_cast<Progress*>(user);
  const auto now = std::chrono::steady_clock::now();
  const bool last = event->outputs_done == progress.tiles;
  if (!last && now - progress.when < std::chrono::milliseconds(100)) return 0;
  std::string line = std::to_string(event->outputs_done) + " of " + std::to_string(progress.tiles) +
                     " tiles, " + std::to_string(event->bytes_read >> 20) + " MiB";
  if (progress.input_size >= 0) line += " of " + std::to_string(progress.input_size >> 20) + " MiB";
  line += " read";
  if (line == progress.shown) return 0;
  const std::size_t width = std::max(line.size(), progress.shown.size());
  std::fprintf(stderr, "\rtolvane-tile: %-*s", static_cast<int>(width), line.c_str());
  std::fflush(stderr);
  progress.shown = line;
  progress.when = now;
  return 0;
}

void clear_progress(const Progress& progress) {
  if (progress.shown.empty()) return;
  std::fprintf(stderr, "\r%*s\r", static_cast<int>(progress.shown.size() + 14), "");
  std::fflush(stderr);
}

bool standard_error_is_a_terminal() {
#ifdef _WIN32
  return _isatty(_fileno(stderr)) != 0;
#else
  return isatty(2) != 0;
#endif
}

// The temporary files and the folders made for them, for a signal that ends the run: they go,
// and no other file stays. Set before the crop starts, and only read while it runs.
const char* const* temporary_files = nullptr;
std::size_t temporary_count = 0;
const char* const* made_folders = nullptr;
std::size_t made_count = 0;

#ifndef _WIN32
extern "C" void remove_temporaries(int signal_number) {
  for (std::size_t i = 0; i < temporary_count; ++i) unlink(temporary_files[i]);
  for (std::size_t i = made_count; i-- > 0;) rmdir(made_folders[i]);
  std::signal(signal_number, SIG_DFL);
  std::raise(signal_number);
}
#endif

// The statuses that belong to the input, which every tile shares, rather than to one tile.
bool is_the_inputs(int status) {
  return status != TOLVANE_OK && status != TOLVANE_ERROR_OPENING_FILE &&
         status != TOLVANE_ERROR_WRITING_FILE && status != TOLVANE_WINDOW_TOO_LARGE &&
         status != TOLVANE_SAME_FILE;
}

// Makes the folders that the tiles' names need and that do not exist yet; gives those it made,
// parents first, or nothing, with the folder that could not be made in `failed`.
std::optional<std::vector<fs::path>> make_folders(const std::vector<Tile>& tiles,
                                                  std::string& failed) {
  std::vector<fs::path> made;
  for (const Tile& tile : tiles) {
    const fs::path folder = path_of(tile.name).parent_path();
    if (folder.empty()) continue;
    std::error_code error;
    if (fs::is_directory(folder, error)) continue;
    std::vector<fs::path> missing;  // from the folder up to the first that exists
    for (fs::path at = folder; !at.empty() && !fs::exists(at, error); at = at.parent_path()) {
      missing.push_back(at);
      if (at == at.parent_path()) break;
    }
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
      if (!fs::create_directory(*it, error) && !fs::is_directory(*it)) {
        failed = utf8_of(*it) + ": " + error.message();
        for (auto back = made.rbegin(); back != made.rend(); ++back) fs::remove(*back, error);
        return std::nullopt;
      }
      made.push_back(*it);
    }
  }
  return made;
}

// Each tile's temporary name, hidden, in its own folder, and the process's own.
std::vector<std::string> temporary_names(const std::vector<Tile>& tiles) {
  const std::string mark = ".tolvane-tile-" + std::to_string(process_id()) + "-";
  std::vector<std::string> names;
  for (std::size_t i = 0; i < tiles.size(); ++i) {
    const fs::path name = path_of(tiles[i].name);
    std::string hidden(".");
    hidden.append(utf8_of(name.filename())).append(mark).append(std::to_string(i));
    names.push_back(utf8_of(name.parent_path() / path_of(hidden)));
  }
  return names;
}

}  // namespace

int run_tiles(const TileOptions& options) {
  // A list is read and checked before the input is touched.
  std::vector<Tile> tiles;
  if (options.list) {
    const std::optional<std::string> text = read_text(*options.list);
    if (!text) {
      say(*options.list + ": cannot be read");
      return 1;
    }
    std::string error;
    std::optional<std::vector<Tile>> listed = parse_window_list(*text, error);
    if (!listed) {
      say(*options.list + ": " + error);
      return 1;
    }
    tiles = std::move(*listed);
  }

  tolvane_source input{};
  const int opened = options.input == "-" ? tolvane_open_standard_input(&input)
                                          : tolvane_open_file(options.input.c_str(), &input);
  if (opened != TOLVANE_OK) {
    say(options.input + ": " + tolvane_status_text(opened));
    return 1;
  }
  struct CloseInput {
    tolvane_source& input;
    ~CloseInput() { tolvane_close_source(&input); }
  } close_input{input};
  Replay replay{input, {}};
  tolvane_image image{};
  const int header = tolvane_read_header(&input, replay.header, &replay.size, &image);
  if (header != TOLVANE_OK) {
    say(options.input + ": " + tolvane_status_text(header));
    return 1;
  }

  if (options.grid) {
    std::string error;
    const std::optional<Pattern> pattern = parse_pattern(options.pattern, error);
    if (!pattern) {
      say(error);
      return 2;
    }
    const Grid& grid = *options.grid;
    const std::int64_t count = tiles_across(image.width, grid.width, grid.overlap) *
                               tiles_across(image.height, grid.height, grid.overlap);
    if (count > static_cast<std::int64_t>(kMostTiles)) {
      say("the image would give " + std::to_string(count) + " tiles, more than " +
          std::to_string(kMostTiles));
      return 1;
    }
    const std::vector<GridTile> grid_of = grid_tiles(grid, image.width, image.height);
    const std::vector<std::string> names = tile_names(*pattern, grid_of);
    for (std::size_t i = 0; i < grid_of.size(); ++i) tiles.push_back({names[i], grid_of[i].window});
  }
  if (tiles.size() > kMostTiles) {
    say("more than " + std::to_string(kMostTiles) + " windows");
    return 1;
  }
  if (const auto clash = first_clash(tiles)) {
    say("two tiles would have one name: " + tiles[clash->first].name +
        (tiles[clash->first].name == tiles[clash->second].name
             ? ""
             : " and " + tiles[clash->second].name));
    return options.grid ? 2 : 1;
  }
  if (options.input != "-") {
    for (const Tile& tile : tiles) {
      if (tolvane_same_file(options.input.c_str(), tile.name.c_str())) {
        say(tile.name + ": " + tolvane_status_text(TOLVANE_SAME_FILE));
        return 1;
      }
    }
  }

  std::string failed_folder;
  const std::optional<std::vector<fs::path>> made = make_folders(tiles, failed_folder);
  if (!made) {
    say(failed_folder);
    return 1;
  }
  const std::vector<std::string> temporary = temporary_names(tiles);
  std::vector<const char*> temporary_paths, made_paths;
  std::vector<std::string> made_names;
  for (const std::string& name : temporary) temporary_paths.push_back(name.c_str());
  for (const fs::path& folder : *made) made_names.push_back(utf8_of(folder));
  for (const std::string& name : made_names) made_paths.push_back(name.c_str());
  temporary_files = temporary_paths.data();
  temporary_count = temporary_paths.size();
  made_folders = made_paths.data();
  made_count = made_paths.size();
#ifndef _WIN32
  for (const int signal_number : {SIGINT, SIGTERM, SIGHUP}) {
    std::signal(signal_number, remove_temporaries);
  }
#endif

  std::vector<tolvane_output> outputs(tiles.size());
  for (std::size_t i = 0; i < tiles.size(); ++i) {
    outputs[i].window = tiles[i].window;
    outputs[i].path = temporary[i].c_str();
    outputs[i].flags = TOLVANE_CREATE_NEW;
  }
  Progress progress{tiles.size(), replay_size(&replay), {}, {}};
  const tolvane_options crop_options{.on_event = show_progress, .user = &progress};
  const bool show = !options.quiet && standard_error_is_a_terminal();
  const tolvane_source source{.user = &replay,
                              .read = replay_read,
                              .skip = input.skip != nullptr ? replay_skip : nullptr,
                              .size = replay_size};
  tolvane_crop_source(&source, outputs.data(), outputs.size(), show ? &crop_options : nullptr);
  clear_progress(progress);

  // Each tile that succeeded takes its name; every other temporary file goes.
  int status = 0;
  bool input_told = false;
  std::error_code error;
  for (std::size_t i = 0; i < tiles.size(); ++i) {
    const int tile_status = outputs[i].status;
    if (tile_status == TOLVANE_OK) {
      fs::rename(path_of(temporary[i]), path_of(tiles[i].name), error);
      if (!error) continue;
      say(tiles[i].name + ": " + error.message());
    } else if (is_the_inputs(tile_status)) {
      if (!input_told) say(options.input + ": " + tolvane_status_text(tile_status));
      input_told = true;
    } else {
      say(tiles[i].name + ": " + tolvane_status_text(tile_status));
    }
    fs::remove(path_of(temporary[i]), error);
    status = 1;
  }
  if (status != 0) {
    for (auto folder = made->rbegin(); folder != made->rend(); ++folder) {
      if (fs::is_empty(*folder, error)) fs::remove(*folder, error);
    }
  }
#ifndef _WIN32
  for (const int signal_number : {SIGINT, SIGTERM, SIGHUP}) std::signal(signal_number, SIG_DFL);
#endif
  temporary_count = made_count = 0;
  return status;
}

// tolvane-tile as a process: every tile is the file that tolvane writes for its window, from a
// file and from a pipe, for every kind of file tolvane crops; and whatever fails, no file is
// left under a tile's name but a whole tile, and no other file at all.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <thread>

#include "support/bmp.h"
#include "support/kinds.h"
#include "support/run.h"

#ifndef _WIN32
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace {

namespace fs = std::filesystem;

RunResult run_tile(const std::vector<std::string>& arguments, const RunOptions& options = {}) {
  std::vector<std::string> command{TOLVANE_TILE_BINARY};
  command.insert(command.end(), arguments.begin(), arguments.end());
  return run_process(command, options);
}

// Every file under the folder, as paths relative to it, sorted.
std::vector<std::string> files_under(const std::string& folder) {
  std::vector<std::string> files;
  std::error_code error;
  if (!fs::exists(path_from_utf8(folder), error)) return files;
  for (const auto& entry : fs::recursive_directory_iterator(path_from_utf8(folder))) {
    if (entry.is_regular_file()) {
      files.push_back(utf8_of(fs::relative(entry.path(), path_from_utf8(folder))));
    }
  }
  std::sort(files.begin(), files.end());
  return files;
}

// What tolvane writes for the window, as the tests' reference for a tile.
ByteVector tolvane_crop(const TempDir& dir, const std::string& input, const tolvane_window& w) {
  const std::string out = dir.file("expected.bmp");
  const RunResult run = run_tolvane(crop_arguments(input, out, {w.x1, w.y1, w.x2, w.y2}));
  EXPECT_EQ(run.status, 0) << run.output;
  return read_file(out);
}

// --- Every tile is tolvane's crop of its window ---

// A grid, as tolvane-tile is asked for it, and the windows it must give, worked out here as a
// user would: from the top-left, a step of the size less the overlap, until a tile reaches the
// image's edge, cut there unless padded.
struct GridAsked {
  const char* name;
  int width, height, overlap;
  bool pad;
};

const GridAsked kGrids[] = {
    {"grid", 8, 6, 0, false},
    {"grid_overlapping", 8, 6, 3, false},
    {"grid_padded", 7, 5, 0, true},
    {"one_tile_larger_than_the_image", 40, 40, 0, false},
};

std::vector<tolvane_window> expected_grid(const GridAsked& grid, int image_width,
                                          int image_height) {
  std::vector<int> xs, ys;
  for (int x = 0;; x += grid.width - grid.overlap) {
    xs.push_back(x);
    if (x + grid.width >= image_width) break;
  }
  for (int y = 0;; y += grid.height - grid.overlap) {
    ys.push_back(y);
    if (y + grid.height >= image_height) break;
  }
  std::vector<tolvane_window> windows;
  for (const int y : ys) {
    for (const int x : xs) {
      windows.push_back({x, y, grid.pad ? x + grid.width : std::min(x + grid.width, image_width),
                         grid.pad ? y + grid.height : std::min(y + grid.height, image_height)});
    }
  }
  return windows;
}

// Windows for a list: inside, overlapping, beyond every edge, wholly outside, whole rows.
const tolvane_window kListed[] = {{2, 3, 9, 11},    {0, 0, 23, 17}, {5, 5, 14, 14},
                                  {-4, -3, 27, 20}, {30, 1, 35, 6}, {0, 8, 23, 10}};

#ifndef _WIN32
// Feeds the bytes to the child's standard input through a pipe, on a thread of its own.
struct PipeFeed {
  int read_end = -1;
  std::thread feeder;
  explicit PipeFeed(const ByteVector& bytes) {
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    read_end = ends[0];
    feeder = std::thread([write_end = ends[1], &bytes] {
      [[maybe_unused]] const ssize_t written = write(write_end, bytes.data(), bytes.size());
      close(write_end);
    });
  }
  ~PipeFeed() {
    close(read_end);
    feeder.join();
  }
};
#endif

// Runs tolvane-tile on the input, from its file or through a pipe to standard input.
RunResult run_on(const TempDir& dir, const ByteVector& input, bool through_a_pipe,
                 std::vector<std::string> arguments) {
  const std::string in = dir.file("in.bmp");
  write_file(in, input);
  // The input sits among the options as the one operand "INPUT".
  std::replace(arguments.begin(), arguments.end(), std::string("INPUT"),
               through_a_pipe ? std::string("-") : in);
#ifndef _WIN32
  if (through_a_pipe) {
    signal(SIGPIPE, SIG_IGN);  // the feeder may find the program gone
    PipeFeed feed(input);
    return run_tile(arguments, {.standard_input_fd = feed.read_end});
  }
#endif
  return run_tile(arguments);
}

class EveryKind : public testing::TestWithParam<NamedFile> {};

TEST_P(EveryKind, GridTilesAreTolvanesCropsFromAFileAndAPipe) {
  const ByteVector& input = GetParam().bytes;
  TempDir dir;
  write_file(dir.file("reference.bmp"), input);
  for (const GridAsked& grid : kGrids) {
    const std::vector<tolvane_window> windows = expected_grid(grid, 23, 17);
    std::map<std::string, ByteVector> expected;
    for (const tolvane_window& w : windows) {
      expected[std::to_string(w.x1) + "_" + std::to_string(w.y1) + ".bmp"] =
          tolvane_crop(dir, dir.file("reference.bmp"), w);
    }
    std::vector<bool> pipes{false};
#ifndef _WIN32
    pipes.push_back(true);
#endif
    for (const bool through_a_pipe : pipes) {
      const std::string folder = dir.file(std::string(grid.name) + (through_a_pipe ? "_pipe" : ""));
      std::vector<std::string> arguments{
          "--size",    std::to_string(grid.width) + "x" + std::to_string(grid.height),
          "--overlap", std::to_string(grid.overlap),
          "INPUT",     folder + "/{x}_{y}.bmp"};
      if (grid.pad) arguments.push_back("--pad");
      const RunResult run = run_on(dir, input, through_a_pipe, arguments);
      const std::string what = std::string(grid.name) + (through_a_pipe ? ", through a pipe" : "");
      ASSERT_EQ(run.status, 0) << what << ": " << run.errors;
      EXPECT_EQ(run.errors, "") << what;
      std::vector<std::string> names;
      for (const auto& [name, bytes] : expected) names.push_back(name);
      ASSERT_EQ(files_under(folder), names) << what;
      for (const auto& [name, bytes] : expected) {
        EXPECT_TRUE(read_file(folder + "/" + name) == bytes) << what << ": " << name;
      }
    }
  }
}

TEST_P(EveryKind, ListedWindowsAreTolvanesCropsFromAFileAndAPipe) {
  const ByteVector& input = GetParam().bytes;
  TempDir dir;
  write_file(dir.file("reference.bmp"), input);
  std::string list = "# the windows\n";
  for (std::size_t i = 0; i < std::size(kListed); ++i) {
    const tolvane_window& w = kListed[i];
    list += dir.file("listed/w" + std::to_string(i) + ".bmp") + " " + std::to_string(w.x1) + " " +
            std::to_string(w.y1) + " " + std::to_string(w.x2) + " " + std::to_string(w.y2) + "\n";
  }
  write_file(dir.file("list.txt"), ByteVector(list.begin(), list.end()));
  std::vector<bool> pipes{false};
#ifndef _WIN32
  pipes.push_back(true);
#endif
  for (const bool through_a_pipe : pipes) {
    fs::remove_all(path_from_utf8(dir.file("listed")));
    const RunResult run =
        run_on(dir, input, through_a_pipe, {"--list", dir.file("list.txt"), "INPUT"});
    ASSERT_EQ(run.status, 0) << run.errors;
    for (std::size_t i = 0; i < std::size(kListed); ++i) {
      EXPECT_TRUE(read_file(dir.file("listed/w" + std::to_string(i) + ".bmp")) ==
                  tolvane_crop(dir, dir.file("reference.bmp"), kListed[i]))
          << "window " << i << (through_a_pipe ? ", through a pipe" : "");
    }
    EXPECT_EQ(files_under(dir.file("listed")).size(), std::size(kListed));
  }
}

INSTANTIATE_TEST_SUITE_P(Tile, EveryKind, testing::ValuesIn(files_of_every_kind(23, 17)),
                         [](const testing::TestParamInfo<NamedFile>& test) {
                           return test.param.name;
                         });

// --- Failures leave whole tiles alone ---

#ifndef _WIN32
TEST(TileFailure, FileSizeLimitInTheMiddleOfTheGridLeavesTheWholeTilesAlone) {
  // 200 x 180 pixels in 64 x 64 tiles, 4 x 3 of them: the 6 whole ones are 12342 bytes, more
  // than the limit, and the 6 at the right and bottom edges, 8 or 52 pixels across, fit.
  TempDir dir;
  const ByteVector input = make_bmp({.width = 200, .height = 180, .bit_count = 24});
  write_file(dir.file("in.bmp"), input);
  const RunResult run = run_tile({"-s", "64x64", dir.file("in.bmp"), dir.file("t/{x}_{y}.bmp")},
                                 {.file_size_limit = 11000});
  EXPECT_EQ(run.status, 1);
  const std::vector<std::string> left = files_under(dir.file("t"));
  EXPECT_EQ(left.size(), 6u);
  for (const std::string& name : left) {
    const auto separator = name.find('_');
    const int x = std::stoi(name.substr(0, separator));
    const int y = std::stoi(name.substr(separator + 1));
    EXPECT_TRUE(x == 192 || y == 128) << name << " is a whole tile";
    EXPECT_TRUE(
        read_file(dir.file("t/" + name)) ==
        tolvane_crop(dir, dir.file("in.bmp"), {x, y, std::min(x + 64, 200), std::min(y + 64, 180)}))
        << name;
  }
  EXPECT_NE(run.errors.find(dir.file("t/0_0.bmp") + ": Error writing file\n"), std::string::npos)
      << run.errors;
}

TEST(TileFailure, StreamCutShortLeavesNoFile) {
  TempDir dir;
  ByteVector input = make_bmp({.width = 100, .height = 90, .bit_count = 24});
  input.resize(input.size() - 500);
  PipeFeed feed(input);
  signal(SIGPIPE, SIG_IGN);
  const RunResult run = run_tile({"--size", "32x32", "-", dir.file("made/deeper/{row}{col}.bmp")},
                                 {.standard_input_fd = feed.read_end});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.errors, "tolvane-tile: -: Error reading file\n");
  // The folders it made go too.
  EXPECT_FALSE(fs::exists(path_from_utf8(dir.file("made"))));
}

TEST(TileFailure, AnInterruptedRunLeavesNoFile) {
  // The input comes through a FIFO that holds back its last rows; once the tiles' temporary
  // files are there, the run is ended by SIGTERM, and must take them and its folders with it.
  TempDir dir;
  const ByteVector input = make_bmp({.width = 64, .height = 64, .bit_count = 24});
  const std::string fifo = dir.file("in.fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string pattern = dir.file("made/{row}{col}.bmp");
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    execl(TOLVANE_TILE_BINARY, TOLVANE_TILE_BINARY, "-q", "--size", "16x16", fifo.c_str(),
          pattern.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  const int feeder = open(fifo.c_str(), O_WRONLY);
  ASSERT_GE(feeder, 0);
  ASSERT_EQ(write(feeder, input.data(), input.size() / 2), static_cast<ssize_t>(input.size() / 2));
  for (int wait = 0; wait < 1000 && files_under(dir.file("made")).empty(); ++wait) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_FALSE(files_under(dir.file("made")).empty()) << "no temporary file appeared";
  kill(child, SIGTERM);
  int status = 0;
  waitpid(child, &status, 0);
  close(feeder);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
  EXPECT_FALSE(fs::exists(path_from_utf8(dir.file("made"))));
  EXPECT_EQ(files_under(dir.file("")), std::vector<std::string>{});  // the FIFO is no file
}

TEST(TileFailure, ManyTilesStayWithinTheLimitOnOpenFiles) {
  // 400 tiles that all span the image's rows, in a process that may open 40 files.
  TempDir dir;
  const ByteVector input =
      make_bmp({.width = 400, .height = 12, .bit_count = 8, .table = make_palette(256)});
  write_file(dir.file("in.bmp"), input);
  const RunResult run = run_tile({"-s", "1x12", "-q", dir.file("in.bmp"), dir.file("t/{col}.bmp")},
                                 {.open_files_limit = 40});
  ASSERT_EQ(run.status, 0) << run.errors;
  EXPECT_EQ(files_under(dir.file("t")).size(), 400u);
  EXPECT_TRUE(read_file(dir.file("t/123.bmp")) ==
              tolvane_crop(dir, dir.file("in.bmp"), {123, 0, 124, 12}));
}
#endif

struct Refusal {
  const char* name;
  std::vector<std::string> arguments;  // <IN> and <DIR>/ stand for the input and the test's folder
  int status;
  const char* message;  // the start of standard error
};

const Refusal kRefusals[] = {
    {"colliding_pattern",
     {"--size", "4x4", "<IN>", "<DIR>/tile.bmp"},
     2,
     "tolvane-tile: two tiles would have one name: <DIR>/tile.bmp\n"},
    {"bad_field_in_pattern",
     {"--size", "4x4", "<IN>", "<DIR>/{rows}.bmp"},
     2,
     "tolvane-tile: PATTERN has \"{\" where no field {row}, {col}, {x} or {y} begins\n"},
    {"bad_list_line",
     {"--list", "<DIR>/bad.txt", "<IN>"},
     1,
     "tolvane-tile: <DIR>/bad.txt: line 3: \"O1\" is no coordinate\n"},
    {"list_naming_a_file_twice",
     {"--list", "<DIR>/twice.txt", "<IN>"},
     1,
     "tolvane-tile: two tiles would have one name: <DIR>/a.bmp and <DIR>/./a.bmp\n"},
    {"list_naming_the_input",
     {"--list", "<DIR>/input.txt", "<IN>"},
     1,
     "tolvane-tile: <IN>: Input and output are the same file\n"},
    {"missing_input",
     {"--size", "4x4", "<DIR>/none.bmp", "<DIR>/t{row}{col}.bmp"},
     1,
     "tolvane-tile: <DIR>/none.bmp: Error opening file\n"},
    {"input_not_a_bmp",
     {"--size", "4x4", "<DIR>/bad.txt", "<DIR>/t{row}{col}.bmp"},
     1,
     "tolvane-tile: <DIR>/bad.txt: Not a BMP file\n"},
    {"missing_list",
     {"--list", "<DIR>/none.txt", "<IN>"},
     1,
     "tolvane-tile: <DIR>/none.txt: cannot be read\n"},
    {"usage",
     {"--size", "4x4", "<IN>"},
     2,
     "tolvane-tile: --size WxH takes INPUT and PATTERN\nTry 'tolvane-tile --help' for more.\n"},
};

std::string replaced(std::string text, const TempDir& dir) {
  for (const auto& [from, to] : {std::pair<std::string, std::string>{"<DIR>/", dir.file("")},
                                 {"<IN>", dir.file("in.bmp")}}) {
    for (std::size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size()) {
      text.replace(at, from.size(), to);
    }
  }
  return text;
}

class Refused : public testing::TestWithParam<Refusal> {};

TEST_P(Refused, BeforeAnythingIsWritten) {
  TempDir dir;
  const ByteVector input = make_bmp({.width = 9, .height = 9, .bit_count = 24});
  write_file(dir.file("in.bmp"), input);
  const auto text = [](const std::string& s) { return ByteVector(s.begin(), s.end()); };
  write_file(dir.file("bad.txt"), text("# a window\n" + dir.file("a.bmp") + " 0 0 4 4\n" +
                                       dir.file("b.bmp") + " 1 1 O1 5\n"));
  write_file(dir.file("twice.txt"),
             text(dir.file("a.bmp") + " 0 0 4 4\n" + dir.file("./a.bmp") + " 1 1 5 5\n"));
  write_file(dir.file("input.txt"),
             text(dir.file("a.bmp") + " 0 0 4 4\n" + dir.file("in.bmp") + " 1 1 5 5\n"));
  const std::vector<std::string> before = files_under(dir.file(""));
  std::vector<std::string> arguments;
  for (const std::string& argument : GetParam().arguments) {
    arguments.push_back(replaced(argument, dir));
  }
  const RunResult run = run_tile(arguments);
  EXPECT_EQ(run.status, GetParam().status);
  EXPECT_EQ(run.errors, replaced(GetParam().message, dir));
  EXPECT_EQ(files_under(dir.file("")), before);
  EXPECT_TRUE(read_file(dir.file("in.bmp")) == input);
}

INSTANTIATE_TEST_SUITE_P(Tile, Refused, testing::ValuesIn(kRefusals), ByName());

#ifndef _WIN32
TEST(TileRefusal, TileThatNamesTheInputThroughALink) {
  TempDir dir;
  write_file(dir.file("in.bmp"), make_bmp({}));
  fs::create_symlink(path_from_utf8(dir.file("in.bmp")), path_from_utf8(dir.file("link.bmp")));
  const std::string list = dir.file("link.bmp") + " 0 0 4 4\n";
  write_file(dir.file("l.txt"), ByteVector(list.begin(), list.end()));
  const RunResult run = run_tile({"--list", dir.file("l.txt"), dir.file("in.bmp")});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.errors,
            "tolvane-tile: " + dir.file("link.bmp") + ": Input and output are the same file\n");
}
#endif

// --- The command line and the files around the tiles ---

TEST(Tile, ReplacesATileThatExistsAndMakesMissingFolders) {
  TempDir dir;
  const ByteVector input = make_bmp({.width = 20, .height = 10});
  write_file(dir.file("in.bmp"), input);
  fs::create_directories(path_from_utf8(dir.file("a")));
  write_file(dir.file("a/0.bmp"), {'o', 'l', 'd'});
  const RunResult run = run_tile({"--size", "10x10", dir.file("in.bmp"), dir.file("a/{col}.bmp")});
  ASSERT_EQ(run.status, 0) << run.errors;
  EXPECT_TRUE(read_file(dir.file("a/0.bmp")) ==
              tolvane_crop(dir, dir.file("in.bmp"), {0, 0, 10, 10}));
  const RunResult deeper =
      run_tile({"--size", "10x10", dir.file("in.bmp"), dir.file("b/c/d/{col}.bmp")});
  ASSERT_EQ(deeper.status, 0) << deeper.errors;
  EXPECT_EQ(files_under(dir.file("b")),
            (std::vector<std::string>{utf8_of(fs::path("c") / "d" / "0.bmp"),
                                      utf8_of(fs::path("c") / "d" / "1.bmp")}));
}

TEST(Tile, HelpAndVersionGoToStandardOutput) {
  const RunResult help = run_tile({"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_TRUE(help.output.starts_with("Usage: tolvane-tile [OPTIONS] --size WxH INPUT PATTERN\n"));
  const RunResult version = run_tile({"--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.output, std::string("tolvane-tile ") + TOLVANE_VERSION + "\n");
  const RunResult wrong = run_tile({"--bogus"});
  EXPECT_EQ(wrong.status, 2);
  EXPECT_EQ(wrong.errors,
            "tolvane-tile: unknown option --bogus\nTry 'tolvane-tile --help' for more.\n");
}

}  // namespace

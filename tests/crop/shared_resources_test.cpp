// What crops at once share with each other and with the program: the process's descriptors,
// under low limits and beside the program's own opens, and the user's quota of pipe buffers.
// POSIX by nature: resource limits, FIFOs, pipe sizes, another user.
#include "tolvane/tolvane.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "support/bmp.h"
#include "support/library.h"
#include "support/run.h"

namespace {

// Sets RLIMIT_NOFILE for the life of the object.
class FileLimit {
 public:
  explicit FileLimit(rlim_t most) {
    getrlimit(RLIMIT_NOFILE, &saved_);
    const rlimit lower{most, saved_.rlim_max};
    EXPECT_EQ(setrlimit(RLIMIT_NOFILE, &lower), 0);
  }
  ~FileLimit() { setrlimit(RLIMIT_NOFILE, &saved_); }
  FileLimit(const FileLimit&) = delete;
  FileLimit& operator=(const FileLimit&) = delete;

 private:
  rlimit saved_{};
};

// 24-bit rows of 16 pixels.
ByteVector file_of_rows(int height) {
  return make_bmp({.width = 16, .height = height, .bit_count = 24});
}

ByteVector crop_alone(const ByteVector& input, const tolvane_window& window) {
  return crop_into_sinks(input, {window})[0].bytes;
}

// `count` windows over the middle rows of the file, each into a file of its own in `dir`.
struct PathCrop {
  std::vector<std::string> paths;
  std::vector<tolvane_output> outputs;
  PathCrop(const TempDir& dir, int crop, int count) {
    for (int i = 0; i < count; ++i) {
      std::string name = std::to_string(crop);
      name.append("-").append(std::to_string(i)).append(".bmp");
      paths.push_back(dir.file(name));
    }
    for (int i = 0; i < count; ++i) {
      tolvane_output output{};
      output.window = {i % 5, 10 + i % 13, 9 + i % 7, 150 + i % 11};
      output.path = paths[static_cast<std::size_t>(i)].c_str();
      outputs.push_back(output);
    }
  }
  int failed() const {
    int count = 0;
    for (const tolvane_output& output : outputs) count += output.status != TOLVANE_OK;
    return count;
  }
};

TEST(SharedDescriptors, EightCropsOfTwoHundredOutputsUnderALimitOfSixtyFourAllSucceed) {
  TempDir dir;
  const ByteVector input = file_of_rows(300);
  write_file(dir.file("in.bmp"), input);
  const FileLimit limit(64);
  std::vector<PathCrop> crops;
  for (int t = 0; t < 8; ++t) crops.emplace_back(dir, t, 200);
  std::vector<std::thread> threads;
  for (PathCrop& crop : crops) {
    threads.emplace_back([&] {
      tolvane_crop_file(dir.file("in.bmp").c_str(), crop.outputs.data(), crop.outputs.size(),
                        nullptr);
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (const PathCrop& crop : crops) {
    EXPECT_EQ(crop.failed(), 0);
    for (const tolvane_output& output : crop.outputs) {
      ASSERT_EQ(read_file(output.path), crop_alone(input, output.window)) << output.path;
    }
  }
}

TEST(SharedDescriptors, TheProgramsOwnOpensBesideFourCropsNeverFail) {
  TempDir dir;
  const ByteVector input = file_of_rows(300);
  write_file(dir.file("in.bmp"), input);
  const FileLimit limit(256);
  std::vector<PathCrop> crops;
  for (int t = 0; t < 4; ++t) crops.emplace_back(dir, t, 400);
  std::atomic<bool> cropping{true};
  std::atomic<int> opens{0}, refused{0};
  // The program holds a few files of its own at a time, as programs do.
  std::thread program([&] {
    while (cropping) {
      int fds[8];
      for (int& fd : fds) {
        fd = open(dir.file("in.bmp").c_str(), O_RDONLY | O_CLOEXEC);
        ++opens;
        if (fd < 0) ++refused;
      }
      for (const int fd : fds) {
        if (fd >= 0) close(fd);
      }
    }
  });
  std::vector<std::thread> threads;
  for (PathCrop& crop : crops) {
    threads.emplace_back([&] {
      tolvane_crop_file(dir.file("in.bmp").c_str(), crop.outputs.data(), crop.outputs.size(),
                        nullptr);
    });
  }
  for (std::thread& thread : threads) thread.join();
  cropping = false;
  program.join();
  EXPECT_GT(opens.load(), 0);
  EXPECT_EQ(refused.load(), 0) << "of " << opens.load();
  for (const PathCrop& crop : crops) EXPECT_EQ(crop.failed(), 0);
}

TEST(SharedDescriptors, ACallersBudgetIsKept) {
  TempDir dir;
  const ByteVector input = file_of_rows(300);
  write_file(dir.file("in.bmp"), input);
  PathCrop crop(dir, 0, 50);
  struct Most {
    int baseline;
    int most = 0;
  } counted{0};
  const auto open_descriptors = [] {
    int count = 0;
    for (int fd = 0; fd < 1024; ++fd) count += fcntl(fd, F_GETFD) >= 0;
    return count;
  };
  counted.baseline = open_descriptors();
  struct Count {
    static int event(void* user, const tolvane_event*) {
      auto& most = *static_cast<Most*>(user);
      int count = 0;
      for (int fd = 0; fd < 1024; ++fd) count += fcntl(fd, F_GETFD) >= 0;
      most.most = std::max(most.most, count - most.baseline);
      return 0;
    }
  };
  const tolvane_options options{.on_event = Count::event, .user = &counted, .open_files = 3};
  EXPECT_EQ(tolvane_crop_file(dir.file("in.bmp").c_str(), crop.outputs.data(), crop.outputs.size(),
                              &options),
            TOLVANE_OK);
  EXPECT_LE(counted.most, 3 + 1);  // the input too
  EXPECT_GE(counted.most, 2);
}

TEST(SharedDescriptors, DevicesAreOpenedAgainLikeFiles) {
  // 20 outputs to the null device under a limit of 12: each window in turn.
  const ByteVector input = file_of_rows(300);
  TempDir dir;
  write_file(dir.file("in.bmp"), input);
  const FileLimit limit(12);
  std::vector<tolvane_output> outputs(20);
  for (std::size_t i = 0; i < outputs.size(); ++i) {
    outputs[i].window = {0, 0, 16, 300};
    outputs[i].path = "/dev/null";
  }
  EXPECT_EQ(tolvane_crop_file(dir.file("in.bmp").c_str(), outputs.data(), outputs.size(), nullptr),
            TOLVANE_OK);
  for (const tolvane_output& output : outputs) EXPECT_EQ(output.status, TOLVANE_OK);
}

TEST(SharedDescriptors, FifosThatDoNotFitTheBudgetFailAloneAndSayWhy) {
  // FIFOs cannot be opened again where they were: each is held, and those past the budget of
  // 3 fail with the limit's reason while the rest are written.
  TempDir dir;
  const ByteVector input = file_of_rows(300);
  write_file(dir.file("in.bmp"), input);
  std::vector<std::string> paths;
  std::vector<std::thread> readers;
  std::vector<ByteVector> received(5);
  for (int i = 0; i < 5; ++i) {
    paths.push_back(dir.file("fifo" + std::to_string(i)));
    ASSERT_EQ(mkfifo(paths.back().c_str(), 0600), 0);
  }
  for (int i = 0; i < 5; ++i) {
    readers.emplace_back([&, i] {
      // Read-write, so that the open does not wait for a writer that may never come.
      const int fd = open(paths[static_cast<std::size_t>(i)].c_str(), O_RDWR);
      fcntl(fd, F_SETFL, O_NONBLOCK);
      std::uint8_t bytes[4096];
      for (int quiet = 0; quiet < 300;) {
        const ssize_t moved = read(fd, bytes, sizeof bytes);
        if (moved > 0) {
          received[static_cast<std::size_t>(i)].insert(received[static_cast<std::size_t>(i)].end(),
                                                       bytes, bytes + moved);
          quiet = 0;
        } else {
          ++quiet;
          usleep(1000);
        }
      }
      close(fd);
    });
  }
  usleep(50000);  // the readers have opened
  std::vector<tolvane_output> outputs(5);
  for (std::size_t i = 0; i < outputs.size(); ++i) {
    outputs[i].window = {0, 0, 4, 4};
    outputs[i].path = paths[i].c_str();
  }
  const tolvane_options options{.on_event = nullptr, .user = nullptr, .open_files = 3};
  tolvane_crop_file(dir.file("in.bmp").c_str(), outputs.data(), outputs.size(), &options);
  for (std::thread& reader : readers) reader.join();
  int written = 0;
  for (std::size_t i = 0; i < outputs.size(); ++i) {
    if (outputs[i].status == TOLVANE_OK) {
      ++written;
      EXPECT_EQ(received[i], crop_alone(input, outputs[i].window));
    } else {
      EXPECT_EQ(outputs[i].status, TOLVANE_ERROR_OPENING_FILE);
      EXPECT_EQ(outputs[i].system_error, EMFILE);
    }
  }
  EXPECT_GE(written, 3);
}

int pipe_buffer(int fd) {
  return fcntl(fd, F_GETPIPE_SZ);
}

// Runs `body` in a child process as an unprivileged user, where this process is root, and
// gives its exit status; the child's failures are its status.
int as_another_user(const std::function<int()>& body) {
  const pid_t child = fork();
  if (child == 0) {
    if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(90);
    _exit(body());
  }
  int status = 0;
  waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 99;
}

TEST(SharedPipes, ACropIntoManyPipesLeavesTheUsersQuotaAsItWas) {
  // 250 pipes that one crop writes into, as a user whose quota the kernel counts: afterwards
  // each pipe has its old size again, and new pipes of that user get the default size.
  const ByteVector input = file_of_rows(64);
  const int status = as_another_user([&] {
    std::vector<int> reads, writes;
    for (int i = 0; i < 250; ++i) {
      int ends[2];
      if (pipe(ends) != 0) return 10;
      reads.push_back(ends[0]);
      writes.push_back(ends[1]);
    }
    const int default_size = pipe_buffer(reads[0]);
    if (default_size <= 0) return 0;  // no pipe sizes to speak of here
    std::vector<tolvane_output> outputs(250);
    for (std::size_t i = 0; i < outputs.size(); ++i) {
      outputs[i].window = {0, 0, 16, 64};
      outputs[i].flags = TOLVANE_DESCRIPTOR;
      outputs[i].descriptor = writes[i];
    }
    if (tolvane_crop_memory(input.data(), input.size(), outputs.data(), outputs.size(), nullptr) !=
        TOLVANE_OK) {
      return 11;
    }
    for (const int fd : writes) {
      if (pipe_buffer(fd) != default_size) return 12;
    }
    for (int i = 0; i < 16; ++i) {
      int ends[2];
      if (pipe(ends) != 0) return 13;
      if (pipe_buffer(ends[0]) != default_size) return 14;
    }
    return 0;
  });
  EXPECT_EQ(status, 0);
}

TEST(SharedPipes, ManyPipesAtOnceAreNotAllWidened) {
  // While 250 pipes are written at once, no more are widened than a quarter of the quota
  // holds, so that the user's other programs still get pipes of the default size.
  const ByteVector input = make_bmp({.width = 4000, .height = 40, .bit_count = 24});
  const int status = as_another_user([&] {
    std::vector<int> reads, writes;
    for (int i = 0; i < 250; ++i) {
      int ends[2];
      if (pipe(ends) != 0) return 10;
      fcntl(ends[1], F_SETFL, O_NONBLOCK);
      reads.push_back(ends[0]);
      writes.push_back(ends[1]);
    }
    const int default_size = pipe_buffer(reads[0]);
    if (default_size <= 0) return 0;
    // Every window waits for the end, so that all are open together; at the end of the rows,
    // new pipes of the user still get the default size.
    struct Check {
      int default_size;
      int smaller = 0;
      static int event(void* user, const tolvane_event* event) {
        auto& check = *static_cast<Check*>(user);
        if (event->kind != TOLVANE_EVENT_PROGRESS) return 0;
        int ends[2];
        if (pipe(ends) == 0) {
          check.smaller += pipe_buffer(ends[0]) < check.default_size;
          close(ends[0]);
          close(ends[1]);
        }
        return 0;
      }
    } check{default_size};
    std::vector<tolvane_output> outputs(250);
    for (std::size_t i = 0; i < outputs.size(); ++i) {
      outputs[i].window = {0, -1, 2, 1};  // a blank row at the end keeps each open
      outputs[i].flags = TOLVANE_DESCRIPTOR;
      outputs[i].descriptor = writes[i];
    }
    const tolvane_options options{.on_event = Check::event, .user = &check, .open_files = 0};
    tolvane_crop_memory(input.data(), input.size(), outputs.data(), outputs.size(), &options);
    return check.smaller == 0 ? 0 : 20;
  });
  EXPECT_EQ(status, 0);
}

}  // namespace

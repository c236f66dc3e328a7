// The signals that writes raise, whatever the program does with them: left at their default
// (which would end the process), handled, blocked and collected, or made pending by the
// program itself, and with other threads changing the limit on a file's size meanwhile. The
// library takes exactly the signals its own writes raised, and no other. POSIX by nature.
#include "tolvane/tolvane.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "support/bmp.h"
#include "support/run.h"

namespace {

const ByteVector& input() {
  static const ByteVector file = make_bmp({.width = 16, .height = 64, .bit_count = 24});
  return file;
}

// Whether the signal is pending on the calling thread itself, as Linux tells it.
bool pending_on_this_thread(int signal) {
  FILE* status = std::fopen("/proc/thread-self/status", "r");
  if (status == nullptr) return false;
  char line[256];
  unsigned long long pending = 0;
  while (std::fgets(line, sizeof line, status) != nullptr) {
    if (std::strncmp(line, "SigPnd:", 7) == 0) pending = std::strtoull(line + 7, nullptr, 16);
  }
  std::fclose(status);
  return (pending >> (signal - 1) & 1) != 0;
}

// A crop of the whole image into a pipe whose reader has gone: its write raises SIGPIPE.
int crop_into_a_dead_pipe() {
  int ends[2];
  EXPECT_EQ(pipe(ends), 0);
  close(ends[0]);
  tolvane_output output{};
  output.window = {0, 0, 16, 64};
  output.flags = TOLVANE_DESCRIPTOR;
  output.descriptor = ends[1];
  tolvane_crop_memory(input().data(), input().size(), &output, 1, nullptr);
  close(ends[1]);
  return output.status;
}

// Blocks the signals on this thread for the life of the object.
class Blocked {
 public:
  explicit Blocked(std::initializer_list<int> signals) {
    sigset_t set;
    sigemptyset(&set);
    for (const int signal : signals) sigaddset(&set, signal);
    pthread_sigmask(SIG_BLOCK, &set, &saved_);
  }
  ~Blocked() { pthread_sigmask(SIG_SETMASK, &saved_, nullptr); }
  Blocked(const Blocked&) = delete;
  Blocked& operator=(const Blocked&) = delete;

 private:
  sigset_t saved_;
};

// Takes a pending signal without waiting; its siginfo, or si_signo 0 when there was none.
siginfo_t take_pending(int signal) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, signal);
  siginfo_t info{};
  const timespec now{};
  if (sigtimedwait(&set, &info, &now) < 0) info.si_signo = 0;
  return info;
}

TEST(Signals, ALimitChangedByAnotherThreadBetweenWritesEndsNothing) {
  // SIGXFSZ at its default dumps the core; a thread that sets and lifts the limit on a file's
  // size all the while must not make any write of the library's raise it for the process.
  ASSERT_EQ(signal(SIGXFSZ, SIG_DFL), SIG_DFL);
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
  TempDir dir;
  const std::string out = dir.file("out.bmp");
  std::atomic<bool> cropping{true};
  std::thread toggler([&] {
    for (bool low = false; cropping; low = !low) {
      const rlimit limit{low ? 1000 : saved.rlim_cur, saved.rlim_max};
      setrlimit(RLIMIT_FSIZE, &limit);
    }
  });
  int succeeded = 0, refused = 0;
  for (int i = 0; i < 1000; ++i) {
    tolvane_output output{};
    output.window = {0, 0, 16, 64};
    output.path = out.c_str();
    tolvane_crop_memory(input().data(), input().size(), &output, 1, nullptr);
    succeeded += output.status == TOLVANE_OK;
    refused += output.status == TOLVANE_ERROR_WRITING_FILE;
  }
  cropping = false;
  toggler.join();
  setrlimit(RLIMIT_FSIZE, &saved);
  EXPECT_EQ(succeeded + refused, 1000);
  EXPECT_FALSE(pending_on_this_thread(SIGXFSZ));
}

TEST(Signals, TheProgramsOwnPendingSignalIsLeftAndTheWritesIsTaken) {
  // The program blocks SIGPIPE and has queued one of its own for the process; a crop into a
  // dead pipe raises another on this thread, which the library takes, and the program's stays.
  const Blocked blocked({SIGPIPE});
  sigval value{};
  value.sival_int = 42;
  ASSERT_EQ(sigqueue(getpid(), SIGPIPE, value), 0);
  EXPECT_EQ(crop_into_a_dead_pipe(), TOLVANE_ERROR_WRITING_FILE);
  EXPECT_FALSE(pending_on_this_thread(SIGPIPE));
  const siginfo_t first = take_pending(SIGPIPE);
  EXPECT_EQ(first.si_signo, SIGPIPE);
  EXPECT_EQ(first.si_code, SI_QUEUE);
  EXPECT_EQ(first.si_value.sival_int, 42);
  EXPECT_EQ(take_pending(SIGPIPE).si_signo, 0);
}

TEST(Signals, APendingSignalOfTheThreadsOwnStaysThePrograms) {
  // Pending on the thread before the write, the program's signal and the write's are one, as
  // standard signals are: it stays for the program.
  const Blocked blocked({SIGPIPE});
  ASSERT_EQ(pthread_kill(pthread_self(), SIGPIPE), 0);
  EXPECT_EQ(crop_into_a_dead_pipe(), TOLVANE_ERROR_WRITING_FILE);
  EXPECT_TRUE(pending_on_this_thread(SIGPIPE));
  EXPECT_EQ(take_pending(SIGPIPE).si_signo, SIGPIPE);
  EXPECT_EQ(take_pending(SIGPIPE).si_signo, 0);
}

std::atomic<int> handled{0};

TEST(Signals, AHandlerSeesTheProgramsSignalsAndNoneOfTheWrites) {
  struct sigaction action {};
  struct sigaction saved {};
  action.sa_handler = [](int) { handled.fetch_add(1); };
  sigemptyset(&action.sa_mask);
  ASSERT_EQ(sigaction(SIGPIPE, &action, &saved), 0);
  handled = 0;
  std::atomic<bool> cropping{true};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      while (cropping) EXPECT_EQ(crop_into_a_dead_pipe(), TOLVANE_ERROR_WRITING_FILE);
    });
  }
  // The program's own signals, one at a time, each handled before the next is sent.
  for (int sent = 1; sent <= 40; ++sent) {
    ASSERT_EQ(kill(getpid(), SIGPIPE), 0);
    for (int wait = 0; handled.load() < sent && wait < 1000; ++wait) usleep(100);
  }
  usleep(20000);
  cropping = false;
  for (std::thread& thread : threads) thread.join();
  sigaction(SIGPIPE, &saved, nullptr);
  EXPECT_EQ(handled.load(), 40);
}

TEST(Signals, ThreadsThatBlockAndCollectTheSignalsKeepNoneOfTheWrites) {
  // Every thread blocks both signals and one collects the process's with sigwait, while the
  // program sends some: no cropping thread ends with its write's signal pending on it.
  const Blocked blocked({SIGPIPE, SIGXFSZ});
  std::atomic<bool> running{true};
  std::atomic<int> collected{0};
  std::thread collector([&] {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGPIPE);
    while (running) {
      const timespec moment{0, 1000000};
      if (sigtimedwait(&set, nullptr, &moment) == SIGPIPE) ++collected;
    }
  });
  std::atomic<int> left_pending{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 50; ++i) EXPECT_EQ(crop_into_a_dead_pipe(), TOLVANE_ERROR_WRITING_FILE);
      left_pending += pending_on_this_thread(SIGPIPE);
    });
  }
  for (int sent = 0; sent < 40; ++sent) {
    kill(getpid(), SIGPIPE);
    usleep(500);
  }
  for (std::thread& thread : threads) thread.join();
  running = false;
  collector.join();
  EXPECT_EQ(left_pending.load(), 0);
  EXPECT_GT(collected.load(), 0);
  while (take_pending(SIGPIPE).si_signo != 0) {
  }
}

}  // namespace

#include "tile/cleanup.h"

#ifndef _WIN32
#include <unistd.h>

#include <csignal>
#include <cstddef>

namespace {

constexpr int kEndingSignals[] = {SIGINT, SIGTERM, SIGHUP};

// The run's, while a crop runs; a handler only reads it.
Cleanup* volatile current = nullptr;
struct sigaction before[std::size(kEndingSignals)];
bool installed[std::size(kEndingSignals)];

// Only calls that are safe in a handler: unlink, rmdir, sigaction, raise.
extern "C" void remove_what_was_made(int signal_number) {
  if (Cleanup* const cleanup = current; cleanup != nullptr) {
    for (std::size_t i = 0; i < cleanup->temporaries.size(); ++i) {
      if (cleanup->begun[i]) unlink(cleanup->temporaries[i].c_str());
    }
    for (std::size_t i = cleanup->folders.size(); i-- > 0;) {
      if (cleanup->made[i]) rmdir(cleanup->folders[i].c_str());
    }
  }
  struct sigaction fallback {};
  fallback.sa_handler = SIG_DFL;
  sigaction(signal_number, &fallback, nullptr);
  raise(signal_number);
}

}  // namespace

void enter_cleanup(Cleanup& cleanup) {
  current = &cleanup;
  for (std::size_t i = 0; i < std::size(kEndingSignals); ++i) {
    installed[i] = false;
    if (sigaction(kEndingSignals[i], nullptr, &before[i]) != 0 || before[i].sa_handler == SIG_IGN) {
      continue;
    }
    struct sigaction handler {};
    handler.sa_handler = remove_what_was_made;
    sigemptyset(&handler.sa_mask);
    for (const int other : kEndingSignals) sigaddset(&handler.sa_mask, other);
    installed[i] = sigaction(kEndingSignals[i], &handler, nullptr) == 0;
  }
}

void leave_cleanup() {
  for (std::size_t i = 0; i < std::size(kEndingSignals); ++i) {
    if (installed[i]) sigaction(kEndingSignals[i], &before[i], nullptr);
  }
  current = nullptr;
}
#else
// Windows ends a console program without a handler that could run here.
void enter_cleanup(Cleanup&) {}
void leave_cleanup() {}
#endif

// What a run has made, for a signal that ends it (SIGINT, SIGTERM, SIGHUP on POSIX) to take
// with it: the folders made for the tiles and the temporary files begun. The handlers are in
// place before the first folder is made, and a signal that the run was started with ignored
// (as under nohup) stays ignored.
#pragma once

#include <atomic>
#include <string>
#include <vector>

struct Cleanup {
  // Each is filled before a handler may look at it and never grows after: a handler removes
  // each folder whose `made` flag is set, which the run sets once it has made that folder (not
  // one that was there, or that another run made meanwhile), and each temporary whose `begun`
  // flag is set, which the run sets just before the library creates that file. The atomics are
  // free of locks, and so safe to read in a handler.
  std::vector<std::string> folders;
  std::vector<std::atomic<bool>> made;
  std::vector<std::string> temporaries;
  std::vector<std::atomic<bool>> begun;
};

// Puts the handlers in place, for this Cleanup, until leave_cleanup.
void enter_cleanup(Cleanup& cleanup);

// Takes the handlers away again, restoring what was there before.
void leave_cleanup();

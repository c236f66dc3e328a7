// The cut itself: the input read once, every tile written under a temporary name in its own
// folder and renamed once its window has succeeded, and nothing else left after a failure.
#pragma once

#include "tile/options.h"

// Cuts what the options ask for; prints what failed on standard error. Returns the exit
// status: 0 when every tile is written, 1 when any is not.
int run_tiles(const TileOptions& options);

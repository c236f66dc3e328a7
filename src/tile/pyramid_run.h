// tolvane-tile --pyramid: the input read once, its pixels handed row by row to the levels,
// each band of tiles encoded by a pool of threads while the pass reads on, each tile written
// under a temporary name and renamed whole, and the .dzi (or tiles.json) written last, so that
// a viewer never opens half a pyramid.
#pragma once

#include "tile/options.h"

// Writes the pyramid that the options ask for, or with --dry-run prints its levels; prints
// what failed on standard error, one line a cause. Returns the exit status: 0 when every tile
// is written, 1 when anything is not.
int run_pyramid(const TileOptions& options);

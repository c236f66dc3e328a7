#!/usr/bin/env python3
"""dask_patches.py [--workers N] [--patches N] [--size N] FILE...: cuts random patches out of
many BMP files on a dask.distributed cluster, one task a file, each task one pass over its
file with tolvane.read_pixels_many, and checks every patch against a crop of its own.

On a cluster of many machines, give Client the scheduler's address instead of a LocalCluster;
the tasks need only the files' paths, which every worker must see (a shared file system), and
the package installed. Prints how many patches came back, from how many files.
"""

import argparse
import random

import numpy
from dask.distributed import Client, LocalCluster

import tolvane


def boxes_for(path, count, size, seed):
    """count random boxes of size x size inside the image, the same for the same seed."""
    header = tolvane.read_header(path)
    rng = random.Random(seed)
    boxes = []
    for _ in range(count):
        x = rng.randrange(max(header.width - size, 0) + 1)
        y = rng.randrange(max(header.height - size, 0) + 1)
        boxes.append((x, y, x + size, y + size))
    return boxes


def cut_patches(path, count, size, seed):
    """A task: the file's patches, as one (count, size, size, 3) RGB array."""
    boxes = boxes_for(path, count, size, seed)
    batch = numpy.empty((count, size, size, 3), numpy.uint8)
    tolvane.read_pixels_many(path, boxes, out=batch)
    return path, boxes, batch


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("files", nargs="+")
    parser.add_argument("--workers", type=int, default=2)
    parser.add_argument("--patches", type=int, default=16)
    parser.add_argument("--size", type=int, default=32)
    options = parser.parse_args()
    # Processes, as a cluster of machines would be: every array crosses a process boundary.
    with LocalCluster(n_workers=options.workers, threads_per_worker=1, processes=True,
                      dashboard_address=None) as cluster, Client(cluster) as client:
        futures = [client.submit(cut_patches, path, options.patches, options.size, seed)
                   for seed, path in enumerate(options.files)]
        done = 0
        for future in futures:
            path, boxes, batch = future.result()
            for box, patch in zip(boxes, batch):
                if not (patch == tolvane.read_pixels(path, box)).all():
                    raise SystemExit(f"{path}: the patch of {box} differs from its own crop")
            done += len(boxes)
    print(f"{done} patches from {len(options.files)} files")


if __name__ == "__main__":
    main()

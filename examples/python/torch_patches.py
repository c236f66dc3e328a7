#!/usr/bin/env python3
"""torch_patches.py [--workers N] [--batch N] [--size N] [--length N] FILE...: a PyTorch Dataset
of random patches of BMP files, each read with tolvane.read_pixels, under a DataLoader with
worker processes; checks every patch of every batch against a crop of its own.

Each item is a (3, size, size) float tensor in 0 .. 1 and the patch's file and box. A worker
opens nothing ahead: the Dataset holds paths alone, so it pickles to spawned workers as well as
to forked ones, and each read is one call that reads only the patch's bytes of the file.
"""

import argparse
import random

import torch
from torch.utils.data import DataLoader, Dataset

import tolvane


class RandomPatches(Dataset):
    """length random patches of size x size, each of a file picked at random: the same for
    the same index, whichever worker reads it."""

    def __init__(self, paths, size, length, seed=0):
        self.paths, self.size, self.length, self.seed = list(paths), size, length, seed
        self.headers = [tolvane.read_header(path) for path in self.paths]

    def __len__(self):
        return self.length

    def box(self, index):
        rng = random.Random(self.seed * 1_000_003 + index)
        which = rng.randrange(len(self.paths))
        header = self.headers[which]
        x = rng.randrange(max(header.width - self.size, 0) + 1)
        y = rng.randrange(max(header.height - self.size, 0) + 1)
        return which, (x, y, x + self.size, y + self.size)

    def __getitem__(self, index):
        which, box = self.box(index)
        pixels = tolvane.read_pixels(self.paths[which], box)  # (size, size, 3) uint8
        patch = torch.from_numpy(pixels).permute(2, 0, 1).float().div_(255)
        return patch, which, torch.tensor(box)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("files", nargs="+")
    parser.add_argument("--workers", type=int, default=2)
    parser.add_argument("--batch", type=int, default=8)
    parser.add_argument("--size", type=int, default=32)
    parser.add_argument("--length", type=int, default=64)
    parser.add_argument("--start", default=None, help="fork, spawn or forkserver")
    options = parser.parse_args()
    dataset = RandomPatches(options.files, options.size, options.length)
    loader = DataLoader(dataset, batch_size=options.batch, num_workers=options.workers,
                        multiprocessing_context=options.start)
    seen = 0
    for patches, which, boxes in loader:
        for patch, file_index, box in zip(patches, which, boxes):
            path = options.files[int(file_index)]
            alone = tolvane.read_pixels(path, tuple(int(v) for v in box))
            if not torch.equal(patch, torch.from_numpy(alone).permute(2, 0, 1).float() / 255):
                raise SystemExit(f"{path}: the patch of {tuple(box.tolist())} differs")
            seen += 1
    print(f"{seen} patches in batches of {options.batch} from {options.workers} workers")


if __name__ == "__main__":
    main()

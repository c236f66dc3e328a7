"""The README's examples of pools: patches of many files on a dask.distributed cluster of
processes, and a PyTorch Dataset under a DataLoader with worker processes, forked and spawned;
each checks its patches against crops of their own. Skipped where dask or torch is missing
(Debian: python3-distributed, python3-torch)."""

import os
import subprocess
import sys

import pytest

EXAMPLES = os.path.join(os.path.dirname(__file__), "..", "..", "examples", "python")
KINDS = ["24_bit", "8_bit_top_down", "rle8", "4_bit", "32_bit"]


def run(example, *arguments):
    done = subprocess.run([sys.executable, os.path.join(EXAMPLES, example), *arguments],
                          capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr[-3000:]
    return done.stdout


def test_patches_on_a_dask_cluster(kinds):
    pytest.importorskip("distributed")
    paths = [str(kinds[k]) for k in KINDS]
    assert run("dask_patches.py", "--size", "8", *paths) == f"{16 * len(paths)} patches from " \
                                                               f"{len(paths)} files\n"


@pytest.mark.parametrize("start", ["fork", "spawn"])
def test_a_torch_dataset_under_a_dataloader(kinds, start):
    pytest.importorskip("torch")
    paths = [str(kinds[k]) for k in KINDS]
    assert run("torch_patches.py", "--size", "8", "--start", start, *paths) == \
        "64 patches in batches of 8 from 2 workers\n"

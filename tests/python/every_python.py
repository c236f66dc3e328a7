"""every_python.py BUILD_DIR SOURCE_DIR: builds the package's native module against every
Python 3 that the machine offers (Debian's python3.N, and each of pyenv's versions where pyenv
is there), as pip would for it: with the stable ABI from 3.11 on, and a module of its own for
3.9 and 3.10. Each that the package claims (pyproject.toml's requires-python) must build, import
and crop the bundled sample to tolvane's bytes, and with the stable ABI, the module built for
3.11 must load in every later one too; those it does not claim are told and passed over."""

import glob
import os
import re
import shutil
import subprocess
import sys
import tempfile

build, source = map(os.path.abspath, sys.argv[1:3])
claimed = tuple(int(part) for part in re.search(
    r'requires-python = ">=([0-9.]+)"', open(os.path.join(source, "pyproject.toml")).read())
    .group(1).split("."))
engine = glob.glob(os.path.join(build, "src", "crop", "libtolvane*.a"))
assert engine, "no static engine in the build"
tolvane = os.path.join(build, "tolvane")
sample = os.path.join(source, "examples", "sample.bmp")

candidates = set(glob.glob("/usr/bin/python3.[0-9]*"))
roots = [os.environ.get("PYENV_ROOT", ""), os.path.expanduser("~/.pyenv"), "/root/.pyenv"]
for root in filter(None, roots):
    candidates.update(glob.glob(os.path.join(root, "versions", "*", "bin", "python3")))
candidates = {path for path in candidates if re.search(r"python3(\.[0-9]+)?$", path)}

work = tempfile.mkdtemp()
expected = os.path.join(work, "expected.bmp")
subprocess.run([tolvane, sample, expected, "16", "8", "80", "56"], check=True,
               stdout=subprocess.DEVNULL)


def describe(python):
    found = subprocess.run([python, "-c", "import sys, sysconfig; print(sys.version_info[0], "
                            "sys.version_info[1], sysconfig.get_paths()['include'])"],
                           capture_output=True, text=True)
    if found.returncode != 0:
        return None
    major, minor, include = found.stdout.split(maxsplit=2)
    return (int(major), int(minor)), include.strip()


def build_module(python, version, include, folder):
    package = os.path.join(folder, "tolvane")
    os.makedirs(package)
    for name in ("__init__.py", "_tolvane.pyi", "py.typed"):
        shutil.copy(os.path.join(source, "python", "tolvane", name), package)
    limited = ["-DPy_LIMITED_API=0x030B0000"] if version >= (3, 11) else []
    suffix = ".abi3.so" if limited else ".so"
    command = ["g++", "-std=c++20", "-O2", "-shared", "-fPIC", "-fvisibility=hidden",
               "-Wall", "-Wextra", "-Werror", "-DTOLVANE_STATIC", *limited,
               "-isystem", include, "-I", os.path.join(source, "include"),
               os.path.join(source, "python", "tolvane", "_tolvane.cpp"), *engine,
               "-o", os.path.join(package, "_tolvane" + suffix)]
    return subprocess.run(command, capture_output=True, text=True)


def crops(python, folder):
    script = ("import sys, tolvane; open(sys.argv[2], 'wb').write("
              "tolvane.crop(sys.argv[1], (16, 8, 80, 56)))")
    out = os.path.join(folder, "out.bmp")
    run = subprocess.run([python, "-c", script, sample, out], cwd=work, capture_output=True,
                         text=True, env={**os.environ, "PYTHONPATH": folder})
    return run.returncode == 0 and open(out, "rb").read() == open(expected, "rb").read(), run.stderr


failed = []
stable = None  # the module built for 3.11, which the later ones load too
versions = sorted((v, p, i) for p in candidates for v, i in [describe(p) or ((0, 0), "")]
                  if v >= (3, 0))
for version, python, include in versions:
    name = f"{version[0]}.{version[1]} ({python})"
    if version < claimed:
        print(f"{name}: below the claimed {'.'.join(map(str, claimed))}, passed over")
        continue
    if not os.path.exists(os.path.join(include, "Python.h")):
        print(f"{name}: no headers, passed over")
        continue
    folder = os.path.join(work, f"{version[0]}.{version[1]}-{len(os.listdir(work))}")
    built = build_module(python, version, include, folder)
    if built.returncode != 0:
        failed.append(f"{name} does not build:\n{built.stderr[-3000:]}")
        continue
    good, errors = crops(python, folder)
    if not good:
        failed.append(f"{name} does not crop the sample:\n{errors[-3000:]}")
        continue
    if version == (3, 11) and stable is None:
        stable = folder
    print(f"{name}: builds and crops")
for version, python, _ in versions:
    if stable and version > (3, 11):
        good, errors = crops(python, stable)
        if not good:
            failed.append(f"the stable ABI module for 3.11 does not load in {python}:\n{errors}")
        else:
            print(f"{version[0]}.{version[1]}: loads the module built for 3.11")
shutil.rmtree(work)
if failed:
    sys.exit("\n".join(failed))

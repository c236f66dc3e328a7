"""Builds the tolvane package's native part from the library's own sources, with the warnings
that the rest of the project builds with (errors, when CI is set) and release flags of its own,
whatever the interpreter was built with. From Python 3.11 on the module keeps to the stable
ABI, so that one wheel (cp311-abi3) serves every later Python; 3.9 and 3.10 get a module of
their own. The rest of the package's description is in pyproject.toml."""

import os
import re
import sys
import sysconfig

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

HERE = os.path.dirname(os.path.abspath(__file__))
# Python 3.11 is the first whose stable ABI has the buffer protocol, which the module reads
# bytes-like sources with.
STABLE_ABI = sys.version_info >= (3, 11)

# The warnings of CMakeLists.txt's tolvane_warnings.
WARNINGS = ["-Wall", "-Wextra", "-Wpedantic", "-Wshadow", "-Wconversion", "-Wsign-conversion",
            "-Wcast-qual", "-Wimplicit-fallthrough", "-Wformat=2", "-Wold-style-cast",
            "-Wnon-virtual-dtor"]
# What a release build of the library has, and no debugging information.
RELEASE = ["-O2", "-DNDEBUG", "-g0"]


def version():
    """The library's version, whose one home is the public header."""
    with open(os.path.join(HERE, "include", "tolvane", "tolvane.h")) as header:
        return re.search(r'#define TOLVANE_VERSION "([^"]+)"', header.read()).group(1)


def engine_sources():
    folder = os.path.join("src", "crop")
    platform = "file_io_windows.cpp" if os.name == "nt" else "file_io_posix.cpp"
    return sorted(os.path.join(folder, name) for name in os.listdir(os.path.join(HERE, folder))
                  if name.endswith(".cpp") and (not name.startswith("file_io_") or name == platform))


class BuildExt(build_ext):
    """C++20 with the project's warnings and release flags, Python's own headers taken as the
    system's (whose macros would otherwise warn of their old-style casts), and the module
    stripped of its symbols but its interface."""

    def build_extensions(self):
        ci = os.environ.get("CI", "") not in ("", "false")
        flags = ["-std=c++20", "-fvisibility=hidden", "-isystem", sysconfig.get_paths()["include"]]
        flags += RELEASE + WARNINGS + (["-Werror"] if ci else [])
        for extension in self.extensions:
            extension.extra_compile_args = flags + extension.extra_compile_args
            if os.name != "nt":
                extension.extra_link_args = ["-s"] + extension.extra_link_args
        super().build_extensions()


macros = [("TOLVANE_STATIC", None), ("_FILE_OFFSET_BITS", "64")]
if STABLE_ABI:
    macros.append(("Py_LIMITED_API", "0x030B0000"))

native = Extension(
    "tolvane._tolvane",
    sources=engine_sources() + [os.path.join("python", "tolvane", "_tolvane.cpp")],
    include_dirs=["include", "src"],
    define_macros=macros,
    language="c++",
    py_limited_api=STABLE_ABI,
)

setup(version=version(), ext_modules=[native], cmdclass={"build_ext": BuildExt},
      # Beside CMake's build folders, not in them.
      options={"build": {"build_base": "build-python"},
               "bdist_wheel": {"py_limited_api": "cp311"} if STABLE_ABI else {}})

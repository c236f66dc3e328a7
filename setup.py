"""Builds the tolvane package's native part from the library's own sources, with the warnings
that the rest of the project builds with (errors, when CI is set). The rest of the package's
description is in pyproject.toml."""

import os
import re
import sysconfig

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

HERE = os.path.dirname(os.path.abspath(__file__))

# The warnings of CMakeLists.txt's tolvane_warnings.
WARNINGS = ["-Wall", "-Wextra", "-Wpedantic", "-Wshadow", "-Wconversion", "-Wsign-conversion",
            "-Wcast-qual", "-Wimplicit-fallthrough", "-Wformat=2", "-Wold-style-cast",
            "-Wnon-virtual-dtor"]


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
    """C++20 with the project's warnings, and Python's own headers taken as the system's, whose
    macros would otherwise warn of their old-style casts."""

    def build_extensions(self):
        ci = os.environ.get("CI", "") not in ("", "false")
        flags = ["-std=c++20", "-fvisibility=hidden", "-isystem", sysconfig.get_paths()["include"]]
        flags += WARNINGS + (["-Werror"] if ci else [])
        for extension in self.extensions:
            extension.extra_compile_args = flags + extension.extra_compile_args
        super().build_extensions()


native = Extension(
    "tolvane._tolvane",
    sources=engine_sources() + [os.path.join("python", "tolvane", "_tolvane.cpp")],
    include_dirs=["include", "src"],
    define_macros=[("TOLVANE_STATIC", None), ("_FILE_OFFSET_BITS", "64")],
    language="c++",
)

setup(version=version(), ext_modules=[native], cmdclass={"build_ext": BuildExt},
      # Beside CMake's build folders, not in them.
      options={"build": {"build_base": "build-python"}})

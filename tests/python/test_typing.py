"""The package's types, as mypy --strict checks them: the package itself, the README's Python
examples and code as users write it are accepted, and wrong code is refused line by line.
Skipped where mypy (Debian's mypy) is not installed."""

import os
import re
import subprocess
import sys

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))


def mypy(*paths, cwd):
    pytest.importorskip("mypy")
    package = os.path.dirname(os.path.dirname(__import__("tolvane").__file__))
    with open(os.path.join(cwd, "mypy.ini"), "w") as config:
        config.write("[mypy]\nstrict = True\n[mypy-PIL.*]\nignore_missing_imports = True\n")
    return subprocess.run([sys.executable, "-m", "mypy", "--config-file", "mypy.ini",
                           "--cache-dir", os.path.join(cwd, "cache"), *paths],
                          cwd=cwd, env={**os.environ, "MYPYPATH": package},
                          capture_output=True, text=True)


def test_the_package_and_right_code_type_check(tmp_path):
    readme = open(os.path.join(ROOT, "README.md")).read()
    examples = re.findall(r"```python\n(.*?)```", readme, re.S)
    assert examples
    (tmp_path / "readme.py").write_text("\n\n".join(examples))
    package = os.path.dirname(__import__("tolvane").__file__)
    result = mypy(package, os.path.join(HERE, "typing", "right.py"), str(tmp_path / "readme.py"),
                  cwd=str(tmp_path))
    assert result.returncode == 0, result.stdout + result.stderr


def test_wrong_code_does_not(tmp_path):
    wrong = os.path.join(HERE, "typing", "wrong.py")
    result = mypy(wrong, cwd=str(tmp_path))
    refused = {int(line.split(":")[1]) for line in result.stdout.splitlines()
               if line.startswith(wrong) and ": error:" in line}
    marked = {number for number, line in enumerate(open(wrong), 1) if line.endswith("# wrong\n")}
    assert marked and marked <= refused, result.stdout

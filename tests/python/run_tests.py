"""run_tests.py FOLDER: runs the Python package's tests in FOLDER with pytest, or tells CTest
that they are skipped (status 77) where pytest (Debian's python3-pytest) is not installed."""

import sys

if __name__ == "__main__":  # and not in the worker processes that the tests spawn
    try:
        import pytest
    except ImportError:
        print("skipped: no pytest (Debian: python3-pytest)")
        sys.exit(77)
    sys.exit(pytest.main(["-q", "-p", "no:cacheprovider", sys.argv[1]]))

"""The installed stubs agree with the module: stubtest over the package."""

from __future__ import annotations

import os
import subprocess
import sys


def test_stubtest_finds_no_difference(tmp_path) -> None:  # type: ignore[no-untyped-def]
    package = os.environ.get("TARNWICK_PYTHON_PACKAGE")
    assert package, "run through ctest"
    result = subprocess.run(
        [sys.executable, "-c", "import sys; from mypy.stubtest import main; sys.exit(main())",
         "tarnwick", "--allowlist", os.path.join(os.path.dirname(__file__), "stubtest_allowlist.txt")],
        capture_output=True, text=True, check=False, cwd=tmp_path, timeout=600,
        env={**os.environ, "MYPYPATH": os.path.dirname(package)})
    assert result.returncode == 0, result.stdout + result.stderr

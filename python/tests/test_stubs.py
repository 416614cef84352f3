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


def test_the_stubs_give_callers_the_archive_signature(tmp_path) -> None:  # type: ignore[no-untyped-def]
    """A type checker reading the installed stubs accepts in_memory by name
    and refuses it by position (it is keyword-only)."""
    package = os.environ.get("TARNWICK_PYTHON_PACKAGE")
    assert package, "run through ctest"
    use = tmp_path / "use.py"
    use.write_text("import tarnwick\n"
                   "tarnwick.Archive('a.dat', in_memory=True)\n"
                   "tarnwick.Archive('a.dat', True)\n")
    result = subprocess.run(
        [sys.executable, "-m", "mypy", "--no-error-summary", "--cache-dir", str(tmp_path / "cache"), use.name],
        capture_output=True, text=True, check=False, cwd=tmp_path, timeout=600,
        env={**os.environ, "MYPYPATH": os.path.dirname(package)})
    errors = [line for line in result.stdout.splitlines() if ": error:" in line]
    assert len(errors) == 1 and errors[0].startswith("use.py:3:"), result.stdout + result.stderr

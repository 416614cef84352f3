"""cmake --install puts a package that imports on its own: the README's line,
from a scratch prefix, in an interpreter that sees nothing of the build tree."""

from __future__ import annotations

import os
import subprocess
import sys
from pathlib import Path

from conftest import native_env


def test_installed_package_runs_the_readme_line(tmp_path: Path, reference_archive: Path) -> None:
    build, cmake = os.environ["TARNWICK_BUILD_DIR"], os.environ["TARNWICK_CMAKE"]
    subprocess.run([cmake, "--install", build, "--component", "tarnwick_python", "--prefix", str(tmp_path / "prefix")],
                   check=True, capture_output=True, env=native_env())
    installed = sorted(p.name for p in (tmp_path / "prefix").rglob("tarnwick/*"))
    assert installed == sorted(["__init__.py", "__init__.pyi", "_errors.py", "_errors.pyi", "_script.py",
                                "_script.pyi", "_tarnwick.pyi", "py.typed",
                                next(n for n in installed if n.startswith("_tarnwick.") and n.endswith(".so"))])
    site = next((tmp_path / "prefix").rglob("tarnwick/__init__.py")).parent.parent
    env = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}
    env["PYTHONPATH"] = str(site)
    line = (f'import tarnwick; a = tarnwick.Archive("{reference_archive}"); '
            'print(len(a), [hex(e.id) for e in a.entries(prefix=0x33)][:2])')
    result = subprocess.run([sys.executable, "-c", line], cwd=tmp_path, env=env,
                            capture_output=True, text=True, check=True)
    assert result.stdout == "6834 ['0x33000001', '0x33000005']\n"

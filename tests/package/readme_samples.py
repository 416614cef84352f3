"""The README's sample outputs, as the tool prints them on the reference archive.

Usage: readme_samples.py README TOOL BUILD_DIR

Every ```text block that follows the line `<!-- checked sample -->` in README is
a session: each line starting with "$ " is a command, run by sh in a scratch
directory where `build` is BUILD_DIR and `tarnwick` is TOOL; the lines after it,
up to the next command, are what it must print (standard output). A line "..."
stands for any number of lines, none included. Exits 1 naming each sample that
differs, with what the tool printed.
"""

import os
import subprocess
import sys
import tempfile

MARK = "<!-- checked sample -->"


def samples(readme):
    """(line number, [(command, expected lines)]) for every marked block."""
    lines = readme.splitlines()
    found = []
    for at, line in enumerate(lines):
        if line.strip() != MARK:
            continue
        if at + 1 >= len(lines) or lines[at + 1].strip() != "```text":
            raise SystemExit(f"README line {at + 1}: {MARK} is not followed by a ```text block")
        session = []
        for line in lines[at + 2:]:
            if line.strip() == "```":
                break
            if line.startswith("$ "):
                session.append((line[2:], []))
            elif not session:
                raise SystemExit(f"README line {at + 1}: a checked sample starts with a command ($ ...)")
            else:
                session[-1][1].append(line)
        found.append((at + 1, session))
    return found


def matches(expected, actual):
    """Whether `actual` lines are `expected`, each "..." standing for any lines."""
    if not expected:
        return not actual
    if expected[0] == "...":
        return any(matches(expected[1:], actual[skip:]) for skip in range(len(actual) + 1))
    return bool(actual) and actual[0] == expected[0] and matches(expected[1:], actual[1:])


def main():
    readme_path, tool, build_dir = sys.argv[1:4]
    with open(readme_path, encoding="utf-8") as f:
        found = samples(f.read())
    if len(found) < 3:
        raise SystemExit(f"README holds {len(found)} checked samples; expected those of info, ls and dump")
    failures = []
    with tempfile.TemporaryDirectory() as scratch:
        os.symlink(os.path.abspath(build_dir), os.path.join(scratch, "build"))
        bin_dir = os.path.join(scratch, "bin")
        os.mkdir(bin_dir)
        os.symlink(os.path.abspath(tool), os.path.join(bin_dir, "tarnwick"))
        env = dict(os.environ, PATH=bin_dir + os.pathsep + os.environ.get("PATH", ""))
        for line, session in found:
            for command, expected in session:
                run = subprocess.run(["sh", "-c", command], cwd=scratch, env=env, capture_output=True, text=True,
                                     check=False)
                actual = run.stdout.splitlines()
                if run.returncode != 0 or not matches(expected, actual):
                    failures.append(f"README line {line}: $ {command}\n(exit {run.returncode}) printed:\n"
                                    + run.stdout + run.stderr + "\nexpected:\n" + "\n".join(expected) + "\n")
    if failures:
        print("\n".join(failures))
        return 1
    print(f"{sum(len(session) for _, session in found)} commands of {len(found)} samples print what README shows")
    return 0


if __name__ == "__main__":
    sys.exit(main())

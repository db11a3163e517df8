"""Fails when a code example in a header comment is not the code a test compiles.

A header whose comment says "(examples compiled in tests/...)" has its examples compiled there.
An example is a run of comment lines indented by three spaces or more that follows a blank
comment line (an indented line after a "// - " bullet continues the bullet's prose). Every code
line of every example must stand, in the same order, in the named test file. Lines are compared
without their indentation, without a trailing comment (two spaces or more, then "//") and
without a trailing "," or ";", so an example line may be an element of a list in the test.

A header with an example and without the mark fails too: every example is compiled. A sketch that
is not code belongs in the prose, not in an indented example.

Usage: header_examples.py SOURCE_DIR
"""
import pathlib
import re
import sys

MARK = re.compile(r"\(examples compiled in (tests/[^\s)]+)\)")
EXAMPLE_LINE = re.compile(r"^//   (.*)$")
TRAILING_COMMENT = re.compile(r"\s{2,}//.*$")


def normal(line):
    line = TRAILING_COMMENT.sub("", line.strip())
    line = re.sub(r"\s+", " ", line).rstrip(",;").rstrip()
    return line


def examples(header_text):
    """Lists of code lines, one list per example."""
    found, current, previous = [], None, None
    for line in header_text.splitlines():
        m = EXAMPLE_LINE.match(line)
        if m and (current is not None or previous == "//"):
            current = current if current is not None else []
            code = normal(m.group(1))
            if code and not code.startswith("//"):
                current.append(code)
        else:
            if current:
                found.append(current)
            current = None
        previous = line.rstrip()
    if current:
        found.append(current)
    return found


def main(source_dir):
    root = pathlib.Path(source_dir).resolve().parent
    failed = checked = 0
    for header in sorted(pathlib.Path(source_dir).rglob("*.h")):
        text = header.read_text(encoding="utf-8")
        mark = MARK.search(text)
        if not mark:
            if examples(text):
                failed += 1
                print(f"{header}: a code example in its comment but no \"(examples compiled in tests/...)\" mark")
            continue
        test = root / mark.group(1)
        if not test.is_file():
            failed += 1
            print(f"{header}: its examples' test {mark.group(1)} is missing")
            continue
        test_lines = [normal(line) for line in test.read_text(encoding="utf-8").splitlines()]
        for example in examples(text):
            checked += 1
            at = 0
            for code in example:
                try:
                    at = test_lines.index(code, at) + 1
                except ValueError:
                    failed += 1
                    print(f"{header}: example line not compiled in {mark.group(1)} (in order): {code}")
                    break
    print(f"{checked} header examples checked, {failed} failures")
    return 1 if failed or not checked else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))

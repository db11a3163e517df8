"""Fails when the library's code would destroy a static at process exit.

Worker threads are detached and may still run while the process exits, so every static of the
library whose type has a destructor (above all a function-local static) must be kept in a
`NoDestructor` (src/base/no_destructor.h). The compiler registers such a destructor with
`__cxa_atexit`; this check names each object of the given static libraries that does, with the
function-local statics it holds. It also refuses the older hand-written form, a static reference
to a value made with `new` and never deleted, anywhere under the source folder.

Usage: exit_destructors.py SOURCE_DIR LIBRARY.a...
"""
import pathlib
import re
import subprocess
import sys

LEAKED_STATIC = re.compile(r"\bstatic\b[^;{}]*=\s*\*\s*new\b")

GUARD = "guard variable for "


def symbols(archive):
    """(object, kind, name) for every symbol of the archive's objects."""
    out = subprocess.run(["nm", "-A", "-C", archive], check=True, capture_output=True, text=True).stdout
    for line in out.splitlines():
        # "lib.a:obj.o:ADDRESS KIND NAME", or "lib.a:obj.o:<spaces>U NAME" for an undefined symbol.
        location, sep, rest = line.rpartition(".o:")
        if not sep:
            continue
        obj = location.rsplit(":", 1)[-1] + ".o"
        fields = rest.split(None, 1) if rest[:1] == " " else rest.split(None, 2)[1:]
        if len(fields) == 2:
            yield obj, fields[0], fields[1]


def leaked_statics(source_dir):
    """(file, line) of every `static ... = *new ...` under the folder."""
    for path in sorted(pathlib.Path(source_dir).rglob("*")):
        if path.suffix not in (".h", ".cc"):
            continue
        text = path.read_text(encoding="utf-8")
        for match in LEAKED_STATIC.finditer(text):
            yield path, text.count("\n", 0, match.start()) + 1


def main(source_dir, archives):
    failed = 0
    for path, line in leaked_statics(source_dir):
        failed += 1
        print(f"{path}:{line}: a static made with new; use a NoDestructor")
    for archive in archives:
        guards = {}
        registering = set()
        for obj, kind, name in symbols(archive):
            if kind == "U" and name == "__cxa_atexit":
                registering.add(obj)
            elif name.startswith(GUARD):
                guards.setdefault(obj, []).append(name[len(GUARD):])
        for obj in sorted(registering):
            failed += 1
            print(f"{archive}({obj}): a static is destroyed at exit; keep it in a NoDestructor")
            for name in guards.get(obj, []):
                print(f"  function-local static: {name}")
    print(f"{len(archives)} libraries and {source_dir} checked: {failed} statics to fix")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1], sys.argv[2:]))

#!/usr/bin/env python3
"""Checks that every object made with `new` under library/ and app/ goes straight to an owner:
a counted handle (a QKZ_...Hndle or QKZ_Handle), a std::unique_ptr (made from it or reset with
it), or a function-local static that lives to the end of the process; placement `new` builds
in storage someone else owns. A raw pointer that owns what `new` made is refused: prints one
line per place (file, line, text) and exits 1; exits 0 when there is none.

Allowed besides: the handle's own control block (library/kernel/Handle.h), and the stand-ins
for the two streaming interfaces, whose objects count their own references and delete
themselves at the last release, as the interfaces they stand in for require.

Usage: check-owners.py [ROOT]   (ROOT holds library/ and app/; default: the repository)
"""
import os
import re
import sys

ALLOWED_FILES = {"library/kernel/Handle.h"}
ALLOWED_FOLDERS = ("app/streaming/",)
# Files whose raw owners are still being given proper ones: listed, not failed. Empty this set
# when the file has none left.
PENDING = set()

NEW = re.compile(r"\bnew\b")
OWNER_BEFORE = re.compile(
    r"(?:"
    r"\breset\s*\(|"                                   # p.reset(new ...)
    r"\badopt\s*\(|"                                   # handle.adopt(new ...)
    r"\b\w*Hndle\s*(?:\w+\s*)?\(|"                     # QKZ_XHndle(new ...), QKZ_XHndle h(new ...)
    r"\bQKZ_Handle\s*<[^;{}]*>\s*(?:\w+\s*)?\(|"       # QKZ_Handle<T>(new ...)
    r"\bunique_ptr\s*<[^;{}]*>\s*(?:\w+\s*)?[({]|"    # std::unique_ptr<T> p(new ...), unique_ptr<T>(new ...)
    r"\bmake_unique\s*<\s*\w*Hndle\s*>\s*\("           # a handle made on the heap around its object
    r")\s*$")
IMMORTAL = re.compile(r"\bstatic\s+[^;{}=]*\*\s*\w+\s*=\s*$")
PLACEMENT = re.compile(r"\s*\(\s*(?!std::nothrow\b)[\w.>\-\[\]()]+\s*\)\s*[A-Za-z_]")


def strip(text):
    """The text with comments and string and character literals blanked, lines kept."""
    out = []
    i, n = 0, len(text)
    while i < n:
        c = text[i]
        if text.startswith("//", i):
            j = text.find("\n", i)
            j = n if j < 0 else j
            out.append(" " * (j - i))
            i = j
        elif text.startswith("/*", i):
            j = text.find("*/", i + 2)
            j = n if j < 0 else j + 2
            out.append("".join(ch if ch == "\n" else " " for ch in text[i:j]))
            i = j
        elif c in "\"'":
            j = i + 1
            while j < n and text[j] != c and text[j] != "\n":
                j += 2 if text[j] == "\\" else 1
            j = min(j + 1, n)
            out.append(c + " " * (j - i - 2) + (c if j - i >= 2 else ""))
            i = j
        else:
            out.append(c)
            i += 1
    return "".join(out)


def problems(root):
    found = []
    for top in ("library", "app"):
        for folder, _, files in os.walk(os.path.join(root, top)):
            for name in sorted(files):
                if not name.endswith((".cpp", ".h")):
                    continue
                path = os.path.join(folder, name)
                rel = os.path.relpath(path, root).replace(os.sep, "/")
                if rel in ALLOWED_FILES or rel.startswith(ALLOWED_FOLDERS):
                    continue
                with open(path, encoding="utf-8", errors="replace") as f:
                    raw = f.read()
                code = strip(raw)
                lines = raw.split("\n")
                for m in NEW.finditer(code):
                    before = code[max(0, m.start() - 300):m.start()]
                    after = code[m.end():m.end() + 200]
                    if code[max(0, m.start() - 9):m.start()].rstrip().endswith("operator"):
                        continue
                    if re.search(r"#\s*include\s*<$", code[max(0, m.start() - 20):m.start()]):
                        continue
                    if PLACEMENT.match(after) or OWNER_BEFORE.search(before) or IMMORTAL.search(before):
                        continue
                    line = code.count("\n", 0, m.start())
                    found.append(f"{rel}:{line + 1}: {lines[line].strip()}")
    return found


def main():
    root = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..", "..")
    found = problems(root)
    pending = [p for p in found if p.split(":")[0] in PENDING]
    found = [p for p in found if p.split(":")[0] not in PENDING]
    for p in pending:
        print("pending: " + p)
    for p in found:
        print(p)
    if found:
        print(f"{len(found)} objects made with new are held by a raw pointer: give each an owner "
              "(std::unique_ptr, std::make_unique, a handle, a vector)")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/env python3
"""Checks that no code under library/ and app/ tests or sets a systems-format code with a
number: formats are named by the QKZ_SF_* codes and described by the one table in
library/decode/mpeg/systems/SystemsFormat.cpp, so a new format is one new row. Prints one line
per place (file, line, text) and exits 1; exits 0 when there is none.

What counts: a comparison or assignment between a number and a name that holds a systems
format (outputFormat, systemsFormat, mpeg_format, ...; in the systems readers and the
multiplexers also the bare `format` and `fmt`), a number given to setOutputFormat or
createPacketizer, and a `case N:` inside a switch over such a name.

It also refuses what keeps a list of formats beside the table, by their names: a range test
over the code order (`format <= QKZ_SF_VOB`), a set of formats tested in one expression
(`f == QKZ_SF_MPEG1 || f == QKZ_SF_VCD`: a set is a column of the table), a number chosen by a
code (`== QKZ_SF_TS204 ? 204 : 188`), a `case QKZ_SF_*:` outside the factories that pick a
class per format, and a format's printed name (a row's name) as a string of its own. One code
tested alone (`== QKZ_SF_VIDEO_ES`) is a name, not a list, and passes.

Usage: check-format-codes.py [ROOT]   (ROOT holds library/ and app/; default: the repository)
"""
import os
import re
import sys

# The table itself.
TABLE_FILES = {"library/decode/mpeg/systems/SystemsFormat.h", "library/decode/mpeg/systems/SystemsFormat.cpp"}
# Files whose numbered codes are still being replaced by the named ones: listed, not failed.
# Empty this set when the file names its codes.
PENDING = set()
# Folders where a bare `format` or `fmt` is always a systems format.
SYSTEMS_FOLDERS = ("library/decode/mpeg/systems/", "library/edit/mux/")
# Names that hold a systems format wherever they stand.
NAMES = r"(?:outputFormat|systemsFormat|sysFormat|mpegFormat|mpeg_format|getOutputFormat\(\)|" \
        r"getOutputSystemFormat\(\)|getSystemsFormat\(\))"
BARE = r"(?:format|fmt)"
# The factories that choose a reader or a writer class for each format: their switch is the one
# place a format becomes a class.
FACTORY_FILES = {"library/decode/mpeg/systems/PktRdFactory.cpp", "library/edit/mux/PacketizerFactory.cpp"}
CODE = r"QKZ_SF_[A-Z0-9_]+\b"
BY_NAME = [
    (re.compile(rf"(?:(?<![<>])(?:<=?|>=?)\s*{CODE}|{CODE}\s*(?:<=?|>=?)(?![<>]))"), "a range over the code order"),
    (re.compile(rf"(?:(?:==|!=)\s*{CODE}|{CODE}\s*(?:==|!=)).*(?:\|\||&&).*(?:(?:==|!=)\s*{CODE}|{CODE}\s*(?:==|!=))"),
     "a set of formats tested by name"),
    (re.compile(rf"{CODE}\s*\)?\s*\?\s*-?\d+"), "a number chosen by a format's name"),
]
CASE_BY_NAME = re.compile(rf"\bcase\s+{CODE}\s*:")

NUMBER = r"-?(?:0x[0-9A-Fa-f]+|\d+)\b"
OPS = r"(?:==|!=|<=|>=|<|>|=)"


def patterns(bare):
    name = f"(?:{NAMES}|\\b{BARE})" if bare else NAMES
    return [
        re.compile(rf"(?<![\w.]){name}\s*{OPS}\s*{NUMBER}" if not bare else rf"{name}\s*{OPS}\s*{NUMBER}"),
        re.compile(rf"{NUMBER}\s*(?:==|!=)\s*{name}"),
        re.compile(rf"\b(?:setOutputFormat|createPacketizer)\s*\(\s*{NUMBER}"),
    ]


def strip(line, in_block, keep_strings=False):
    """The line without comments (and string literals unless kept); whether a block comment
    stays open."""
    out = []
    i = 0
    while i < len(line):
        if in_block:
            end = line.find("*/", i)
            if end < 0:
                return "".join(out), True
            i, in_block = end + 2, False
        elif line.startswith("//", i):
            break
        elif line.startswith("/*", i):
            in_block = True
            i += 2
        elif line[i] in "\"'":
            quote = line[i]
            j = i + 1
            while j < len(line) and line[j] != quote:
                j += 2 if line[j] == "\\" else 1
            out.append(line[i:j + 1] if keep_strings else quote + quote)
            i = j + 1
        else:
            out.append(line[i])
            i += 1
    return "".join(out), in_block


def table_names(root):
    """The printed names of the table's rows, but the unknown one's."""
    path = os.path.join(root, "library/decode/mpeg/systems/SystemsFormat.cpp")
    if not os.path.exists(path):
        return set()
    with open(path, encoding="utf-8") as f:
        names = set(re.findall(r'\{\s*QKZ_SF_\w+\s*,\s*"([^"]+)"', f.read()))
    return names - {"UNKNOWN"}


def check_names(root, rel, names):
    """Places that keep a list of formats by their names."""
    found = []
    in_block = False
    with open(os.path.join(root, rel), encoding="utf-8", errors="replace") as f:
        for number, raw in enumerate(f, 1):
            code, in_block = strip(raw.rstrip("\n"), in_block, keep_strings=True)
            why = [text for pattern, text in BY_NAME if pattern.search(code)]
            if rel not in FACTORY_FILES and CASE_BY_NAME.search(code):
                why.append("a switch over formats by name")
            if any(f'"{name}"' in code for name in names):
                why.append("a format's name kept beside the table")
            if why:
                found.append(f"{rel}:{number}: {raw.strip()}  [{why[0]}]")
    return found


def check_file(root, rel):
    bare = rel.startswith(SYSTEMS_FOLDERS)
    pats = patterns(bare)
    switch_name = re.compile(rf"\bswitch\s*\(\s*(?:{NAMES}|{BARE if bare else NAMES})\s*\)")
    found = []
    in_block = False
    depth = 0
    switch_depth = None  # brace depth inside a switch over a format, while one is open
    with open(os.path.join(root, rel), encoding="utf-8", errors="replace") as f:
        for number, raw in enumerate(f, 1):
            code, in_block = strip(raw.rstrip("\n"), in_block)
            hit = any(p.search(code) for p in pats)
            if switch_depth is not None and re.search(rf"\bcase\s+{NUMBER}\s*:", code):
                hit = True
            if switch_name.search(code) and switch_depth is None:
                switch_depth = depth + 1
            depth += code.count("{") - code.count("}")
            if switch_depth is not None and depth < switch_depth and "{" not in code:
                switch_depth = None
            if hit:
                found.append(f"{rel}:{number}: {raw.strip()}")
    return found


def main():
    root = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..", "..")
    root = os.path.abspath(root)
    found = []
    named = []
    pending = []
    names = table_names(root)
    for top in ("library", "app"):
        for folder, _, files in os.walk(os.path.join(root, top)):
            for name in sorted(files):
                if not name.endswith((".h", ".cpp", ".hpp", ".cc")):
                    continue
                rel = os.path.relpath(os.path.join(folder, name), root).replace(os.sep, "/")
                if rel in TABLE_FILES:
                    continue
                (pending if rel in PENDING else found).extend(check_file(root, rel))
                named.extend(check_names(root, rel, names))
    for line in pending:
        print("pending: " + line)
    for line in found:
        print(line)
    for line in named:
        print(line)
    if found:
        print(f"{len(found)} place(s) name a systems format by its number: use the QKZ_SF_* codes or "
              "qkz_sf::traits (decode/mpeg/systems/SystemsFormat.h)")
    if named:
        print(f"{len(named)} place(s) keep a list of systems formats by name: ask the table "
              "(qkz_sf::traits, a column of its rows) instead")
    return 1 if found or named else 0


if __name__ == "__main__":
    sys.exit(main())

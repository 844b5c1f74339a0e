#!/usr/bin/env python3
"""Checks that every #include "..." under library/ and app/ stays inside the layers the
project allows, and that only app/streaming includes the FFmpeg libraries' headers
(<libav...> and <libsw...>). Prints one line per include the table does not allow (file, line,
include) and exits 1; exits 0 when every include is allowed.

Usage: check-layers.py [ROOT]   (ROOT holds library/ and app/; default: the repository)
"""
import os
import re
import sys

# Folder (relative to ROOT) -> folders its files may include from. The longest folder that
# contains a file decides. A folder always may include itself and its sub-folders only where
# the table says so; "library/edit/sources" covers its sub-folders.
DECODE = ["library/decode"]
KERNEL = ["library/kernel"]
MPEG_ROOT = "library/decode/mpeg/"  # the root alone: files directly in it
SYSTEMS = "library/decode/mpeg/systems"
TABLE = {
    "library/kernel": KERNEL,
    "library/decode/pixel": KERNEL + ["library/decode/pixel"],
    "library/decode/image": KERNEL + ["library/decode/pixel", "library/decode/image"],
    "library/decode/mpeg": KERNEL + [MPEG_ROOT, SYSTEMS],
    "library/decode/mpeg/systems": KERNEL + [MPEG_ROOT, SYSTEMS],
    "library/decode/mpeg/audio": KERNEL + [MPEG_ROOT, SYSTEMS, "library/decode/mpeg/audio"],
    "library/decode/mpeg/video": KERNEL + ["library/decode/pixel", "library/decode/image", MPEG_ROOT,
                                           SYSTEMS, "library/decode/mpeg/video"],
    "library/decode/mpeg/navigate": KERNEL + DECODE,
    "library/edit/segment": KERNEL + DECODE + ["library/edit/segment"],
    "library/edit/edl": KERNEL + DECODE + ["library/edit/segment", "library/edit/edl"],
    "library/edit/sources": KERNEL + DECODE + ["library/edit/segment", "library/edit/edl",
                                               "library/edit/sources"],
    "library/edit/encoder": KERNEL + DECODE + ["library/edit/sources", "library/edit/encoder"],
    "library/edit/klv": KERNEL + DECODE + ["library/edit/segment", "library/edit/klv"],
    "library/edit/mux": KERNEL + DECODE + ["library/edit/segment", "library/edit/klv", "library/edit/mux"],
    "library/edit/video": KERNEL + DECODE + ["library/edit/segment", "library/edit/edl", "library/edit/sources",
                                             "library/edit/encoder", "library/edit/video"],
    "library/edit/audio": KERNEL + DECODE + ["library/edit/segment", "library/edit/edl", "library/edit/sources",
                                             "library/edit/encoder", "library/edit/audio"],
    "library/edit/editor": KERNEL + DECODE + ["library/edit"],
    "app": KERNEL + DECODE + ["library/edit", "app"],
    "app/streaming": KERNEL + DECODE + ["library/edit", "app/streaming"],
}

INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"')
# The FFmpeg libraries are named by the streaming layer alone.
CODEC_INCLUDE = re.compile(r'^\s*#\s*include\s*<((?:libav|libsw)[^>]*)>')
CODEC_FOLDER = "app/streaming"


def owner(path):
    """The table row that governs a file or include target, or None."""
    best = None
    for folder in TABLE:
        if path.startswith(folder + "/") and (best is None or len(folder) > len(best)):
            best = folder
    return best


def allowed(source_rel, target_rel):
    row = owner(source_rel)
    if row is None:
        return False
    for ok in TABLE[row]:
        if ok.endswith("/"):  # a folder's own files, not its sub-folders
            if target_rel.startswith(ok) and "/" not in target_rel[len(ok):]:
                return True
        elif target_rel == ok or target_rel.startswith(ok + "/"):
            return True
    return False


def resolve(root, source_rel, inc):
    """Where an include lands: next to the file first, then app/... from the top, then from library/."""
    here = os.path.normpath(os.path.join(os.path.dirname(source_rel), inc))
    if os.path.exists(os.path.join(root, here)):
        return here
    if inc.startswith("app/"):
        return os.path.normpath(inc)
    return os.path.normpath(os.path.join("library", inc))


def main():
    root = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else
                           os.path.join(os.path.dirname(__file__), "..", ".."))
    bad = 0
    for top in ("library", "app"):
        for dirpath, _, files in os.walk(os.path.join(root, top)):
            for name in sorted(files):
                if not name.endswith((".h", ".hpp", ".cpp", ".cc", ".c")):
                    continue
                full = os.path.join(dirpath, name)
                rel = os.path.relpath(full, root)
                if owner(rel) is None:
                    print(f"{rel}: no layer holds this folder; add it to the table")
                    bad += 1
                    continue
                with open(full, encoding="utf-8", errors="replace") as f:
                    for number, line in enumerate(f, 1):
                        c = CODEC_INCLUDE.match(line)
                        if c and not rel.startswith(CODEC_FOLDER + "/"):
                            print(f"{rel}:{number}: #include <{c.group(1)}> is not allowed here")
                            bad += 1
                            continue
                        m = INCLUDE.match(line)
                        if not m:
                            continue
                        target = resolve(root, rel, m.group(1))
                        if target.startswith("app/") and not rel.startswith("app/"):
                            ok = False
                        else:
                            ok = allowed(rel, target)
                        if not ok:
                            print(f"{rel}:{number}: #include \"{m.group(1)}\" is not allowed here")
                            bad += 1
    if bad:
        print(f"{bad} include(s) break the layering")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())

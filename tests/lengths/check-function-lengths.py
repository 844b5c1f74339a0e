#!/usr/bin/env python3
"""Lengths of the functions in the C++ sources below library/ and app/.

Usage:
  check-function-lengths.py ROOT [--over N] [--all]
      prints "LINES path:first-last name" for each function longer than N lines (default 120),
      longest first; --all prints every function.
  check-function-lengths.py ROOT --check ALLOWLIST [--over N]
      exits 1 naming each function over N lines that ALLOWLIST does not name; a line of
      ALLOWLIST that names no function over N lines any more is noted (remove it), not failed,
      so that a change that splits one does not break the check for another.

A function's length counts the lines from the first line of its declarator to its closing
brace. The scan strips comments, string and character literals and preprocessor lines, then
matches braces: a brace opens a function body when the text before it, back to the previous
statement, ends in a parameter list (with qualifiers, a trailing return type or a constructor's
initialiser list after it) and does not start with a control keyword. Lambdas and local classes
count as part of the function that holds them.

Allow-list lines are "path name  # reason", path relative to ROOT; "#" lines are comments.
"""
import os
import re
import sys

SOURCE_DIRS = ("library", "app")
EXTENSIONS = (".cpp", ".cc", ".h", ".hpp", ".inl")
CONTROL = {"if", "for", "while", "switch", "catch", "do", "else", "try", "return", "sizeof",
           "decltype", "alignof", "static_assert", "noexcept"}
SCOPES = re.compile(r"\b(namespace|class|struct|union|enum)\b")


def strip(text):
    """Blanks comments, literals and preprocessor lines, keeping every newline in place."""
    out = []
    i, n = 0, len(text)
    at_line_start = True
    while i < n:
        c = text[i]
        if at_line_start and c in " \t":
            out.append(c)
            i += 1
            continue
        if at_line_start and c == "#":
            # a preprocessor line, with its continuations
            while i < n and text[i] != "\n":
                if text[i] == "\\" and i + 1 < n and text[i + 1] == "\n":
                    out.append("\n")
                    i += 2
                    continue
                i += 1
            continue
        at_line_start = False
        if c == "\n":
            out.append(c)
            at_line_start = True
            i += 1
        elif text.startswith("//", i):
            while i < n and text[i] != "\n":
                i += 1
        elif text.startswith("/*", i):
            end = text.find("*/", i + 2)
            end = n if end < 0 else end + 2
            out.append("\n" * text.count("\n", i, end))
            i = end
        elif c == "R" and text.startswith('R"', i) and (i == 0 or not (text[i - 1].isalnum() or text[i - 1] == "_")):
            open_paren = text.find("(", i + 2)
            delim = text[i + 2:open_paren]
            end = text.find(")" + delim + '"', open_paren)
            end = n if end < 0 else end + len(delim) + 2
            out.append('""' + "\n" * text.count("\n", i, end))
            i = end
        elif c in "\"'":
            if c == "'" and i > 0 and text[i - 1].isalnum() and i + 1 < n and text[i + 1].isalnum():
                out.append(" ")  # a digit separator
                i += 1
                continue
            j = i + 1
            while j < n and text[j] != c and text[j] != "\n":
                j += 2 if text[j] == "\\" else 1
            out.append(c + c)
            i = j + 1
        else:
            out.append(c)
            i += 1
    return "".join(out)


TAIL = re.compile(r"(?:\s*(?:(?:const|volatile|noexcept|override|final|mutable)\b|&&|&|"
                  r"noexcept\s*\([^()]*\)|->\s*[\w:<>,\s*&]+))*\s*(:.*)?$")


def param_groups(text):
    """(open, close) of each parenthesised group at the top level of TEXT."""
    groups = []
    depth = 0
    for k, ch in enumerate(text):
        if ch == "(":
            if depth == 0:
                opening = k
            depth += 1
        elif ch == ")":
            depth -= 1
            if depth == 0:
                groups.append((opening, k))
    return groups


def drop_template_clause(text):
    """TEXT without a leading 'template <...>' (whose default arguments may hold '=')."""
    m = re.match(r"\s*template\s*<", text)
    if not m:
        return text
    depth = 0
    for k in range(m.end() - 1, len(text)):
        depth += {"<": 1, ">": -1}.get(text[k], 0)
        if depth == 0:
            return drop_template_clause(text[k + 1:])
    return text


def header_name(header):
    """The function's name if HEADER (the text before a brace) ends in a parameter list."""
    text = drop_template_clause(" ".join(header.split()))
    if not text or text.endswith("=") or text.endswith(",") \
            or "=" in re.sub(r"operator\s*\S+", "", text.split("(")[0]):
        return None
    first = re.match(r"[A-Za-z_]\w*", text)
    if first and first.group(0) in CONTROL:
        return None
    for opening, close in param_groups(text):
        m = TAIL.match(text[close + 1:])
        if not m:
            continue
        before = re.search(r"((?:[\w~]+\s*(?:<[^<>]*>)?\s*::\s*)*(?:operator\s*\(\)|operator\b[^(]+?|~?\w+))"
                           r"\s*(?:<[^<>]*>)?\s*$",
                           text[:opening])
        if not before:
            return None
        name = re.sub(r"\s+", "", before.group(1))
        if name.split("::")[-1] in CONTROL or "__attribute__" in name:
            return None
        return name
    return None


def brace_initialiser(header):
    """True when the brace ends a constructor's initialiser list entry: ') : a(1), b{'."""
    text = " ".join(header.split())
    for opening, close in param_groups(text):
        m = TAIL.match(text[close + 1:])
        if m and m.group(1) is not None:
            return bool(re.search(r"[\w>]\s*$", text))
    return False


def functions(path):
    """(first line, last line, name) of each outermost function in PATH."""
    with open(path, encoding="utf-8", errors="replace") as f:
        text = strip(f.read())
    result = []
    depth = 0
    stmt_start = 0             # where the text since the last ';', '{' or '}' begins
    func = None                # (depth, first line, name) of the function being read
    paren = 0
    line = 1
    skip_to = 0
    for i, ch in enumerate(text):
        if ch == "\n":
            line += 1
            continue
        if i < skip_to:
            continue
        if func is not None:
            if ch == "{":
                depth += 1
            elif ch == "}":
                depth -= 1
                if depth == func[0]:
                    result.append((func[1], line, func[2]))
                    func = None
                    stmt_start = i + 1
            continue
        if ch == "(":
            paren += 1
        elif ch == ")":
            paren -= 1
        elif ch == ";" and paren == 0:
            stmt_start = i + 1
        elif ch == "{" and paren == 0:
            header = text[stmt_start:i]
            name = header_name(header)
            if name is not None and brace_initialiser(header):
                # a member initialised with braces: read on to the body's own brace
                level = 0
                for k in range(i, len(text)):
                    level += {"{": 1, "}": -1}.get(text[k], 0)
                    if level == 0:
                        skip_to = k + 1
                        break
                continue
            if name is not None and not (SCOPES.match(header.strip()) and "(" not in header):
                skip = len(header) - len(header.lstrip())
                first = line - header.count("\n") + header[:skip].count("\n")
                func = (depth, first, name)
                depth += 1
                continue
            depth += 1
            stmt_start = i + 1
        elif ch == "}" and paren == 0:
            depth -= 1
            stmt_start = i + 1
    return result


def scan(root):
    rows = []
    for top in SOURCE_DIRS:
        for dirpath, dirnames, filenames in os.walk(os.path.join(root, top)):
            dirnames.sort()
            for name in sorted(filenames):
                if name.endswith(EXTENSIONS):
                    path = os.path.join(dirpath, name)
                    rel = os.path.relpath(path, root)
                    for first, last, fname in functions(path):
                        rows.append((last - first + 1, rel, first, last, fname))
    return rows


def read_allow_list(path):
    allowed = {}
    with open(path, encoding="utf-8") as f:
        for number, raw in enumerate(f, 1):
            text = raw.split("#", 1)[0].strip()
            if text:
                parts = text.split()
                if len(parts) != 2:
                    sys.exit(f"{path}:{number}: want 'path name  # reason'")
                allowed[(parts[0], parts[1])] = number
    return allowed


def main(argv):
    if len(argv) < 2:
        sys.exit(__doc__)
    root = argv[1]
    over = 120
    allow = None
    show_all = False
    args = argv[2:]
    while args:
        opt = args.pop(0)
        if opt == "--over":
            over = int(args.pop(0))
        elif opt == "--check":
            allow = args.pop(0)
        elif opt == "--all":
            show_all = True
        else:
            sys.exit(f"unknown option {opt}")
    rows = scan(root)
    long_rows = sorted((r for r in rows if show_all or r[0] > over), reverse=True)
    if allow is None:
        for length, rel, first, last, name in long_rows:
            print(f"{length:5d} {rel}:{first}-{last} {name}")
        return 0
    allowed = read_allow_list(allow)
    seen = set()
    failures = []
    for length, rel, first, last, name in long_rows:
        key = (rel, name)
        if key in allowed:
            seen.add(key)
        else:
            failures.append(f"{rel}:{first}: {name} has {length} lines (at most {over}); split it "
                            f"by concern, or name it in {os.path.basename(allow)} if it is a table")
    for key, number in sorted(allowed.items(), key=lambda kv: kv[1]):
        if key not in seen:
            print(f"note: {os.path.basename(allow)}:{number}: {key[0]} {key[1]} is no longer over "
                  f"{over} lines; remove its line")
    for failure in failures:
        print(failure)
    if not failures:
        print(f"{len(rows)} functions read; none over {over} lines but the {len(seen)} listed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))

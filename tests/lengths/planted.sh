#!/usr/bin/env bash
# The length check must still catch what it exists to catch: in a planted tree, a function of
# 121 lines (with a lambda, a string holding braces and a brace-initialised member inside) fails
# with its place named, the same function listed in the allow-list passes, and functions of
# 120 lines, tables and class bodies pass.
set -euo pipefail
check="$(dirname "${BASH_SOURCE[0]}")/check-function-lengths.py"
tree=$(mktemp -d)
trap 'rm -rf "$tree"' EXIT
mkdir -p "$tree/library/kernel" "$tree/app"
body() {  # $1 lines of statements
    for ((i = 0; i < $1; ++i)); do echo "    x += $i; // {"; done
}
{
    echo 'namespace qkz {'
    echo 'struct Holder { int a; Holder() : a{1} {} };'
    echo 'int QKZ_Long::run(int x) const {'
    echo '    auto f = [&](int y) { return y + 1; };'
    echo '    const char* s = "}}}";'
    body 117
    echo '}'
    echo 'int fits(int x) {'
    body 118
    echo '}'
    echo 'const int kTable[] = {'
    for ((i = 0; i < 200; ++i)); do echo "    $i,"; done
    echo '};'
    echo '}  // namespace qkz'
} > "$tree/library/kernel/Long.cpp"
allow="$tree/allow.txt"
: > "$allow"
set +e
out=$(python3 "$check" "$tree" --check "$allow")
rc=$?
set -e
echo "$out"
[ "$rc" -ne 0 ] || { echo "a long function was not caught"; exit 1; }
grep -q 'library/kernel/Long.cpp:3: QKZ_Long::run has 121 lines' <<<"$out" || exit 1
grep -q 'fits' <<<"$out" && { echo "a function of 120 lines was refused"; exit 1; }
echo 'library/kernel/Long.cpp QKZ_Long::run  # planted' > "$allow"
python3 "$check" "$tree" --check "$allow" || { echo "a listed function was refused"; exit 1; }
echo "planted long function caught"

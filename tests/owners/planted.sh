#!/usr/bin/env bash
# The owner check must catch what it exists to catch: a planted tree whose objects go straight to
# a handle, a unique_ptr or a lasting static (and a `new` in a comment or a string) passes; the
# same tree with a raw pointer holding what `new` made, a raw array member and a factory
# returning a bare `new` fails with every place named.
set -euo pipefail
check="$(dirname "${BASH_SOURCE[0]}")/check-owners.py"
tree=$(mktemp -d)
trap 'rm -rf "$tree"' EXIT
mkdir -p "$tree/library/edit/sources" "$tree/library/kernel" "$tree/app"
cat > "$tree/library/edit/sources/Kinds.cpp" <<'CPP'
#include <new>
QKZ_KindHndle make(int w) { return QKZ_KindHndle(new (std::nothrow) QKZ_Kind(w)); }
void fill(Src& s) {
    s.picture.reset(new (std::nothrow)
                        QKZ_YbrImage(1, 2));
    std::unique_ptr<QKZ_Bite> bite(new QKZ_Bite(2));
    QKZ_KindHndle h(new QKZ_Kind(3));  // a new kind, said in a comment
    print("a new picture");
}
Cache& cache() {
    static Cache* kept = new Cache;
    return *kept;
}
CPP
cat > "$tree/library/kernel/Pool.cpp" <<'CPP'
void* Pool::take(size_t n) { return new (slot(n)) Block(n); }
Pool::Pool(int n) : storage(std::make_unique_for_overwrite<uint8_t[]>(n)) {}
CPP
python3 "$check" "$tree" || { echo "a clean tree was refused"; exit 1; }

printf 'void Src::start() {\n    controller = new QKZ_RateController(1);\n}\n' >> "$tree/library/edit/sources/Kinds.cpp"
printf 'Ring::Ring(int n) : data(new uint8_t[n]) {}\n' >> "$tree/library/kernel/Pool.cpp"
printf 'Reader* Reader::clone() const {\n    return new Reader();\n}\n' >> "$tree/app/Reader.cpp"
set +e
out=$(python3 "$check" "$tree")
rc=$?
set -e
echo "$out"
[ "$rc" -ne 0 ] || { echo "planted raw owners were not caught"; exit 1; }
grep -q 'library/edit/sources/Kinds.cpp:15: ' <<<"$out" || exit 1
grep -q 'library/kernel/Pool.cpp:3: ' <<<"$out" || exit 1
grep -q 'app/Reader.cpp:2: ' <<<"$out" || exit 1
[ "$(grep -c '^library\|^app' <<<"$out")" -eq 3 ] || { echo "an owned object was refused"; exit 1; }
echo "planted raw owners caught"

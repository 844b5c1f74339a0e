#!/usr/bin/env bash
# Does the portable build run any SIMD code of its own? Builds the program and decode_bench with
# VANTRO_PORTABLE (no SIMD kernels, no compiler vectorisation) and lists, from their disassembly,
# the instructions that work on vector registers beyond what the x86-64 calling convention and
# scalar floating point force: any use of the 256- and 512-bit registers, and packed (several
# lanes at once) arithmetic, shuffles and compares on the 128-bit ones. Plain 16-byte moves
# (movdqu, movups, movaps, movdqa) are counted apart, and scalar floating point (the ...ss/...sd
# forms) and the clearing of a register by xor with itself are not counted: the compiler copies
# and clears small records and converts integers to floating point through them, which is no
# vector code. A register set to all ones (compared with itself) is a constant of that kind.
# Then the portable decode gives the pictures of the SIMD build (the checksums must agree).
#
#   bench/portable_simd.sh [PORTABLE_TREE] [SIMD_TREE] [STREAM]
#
# PORTABLE_TREE defaults to build/portable, SIMD_TREE (a Release tree with the benchmarks) to
# build/release; STREAM to the benches' SD stream made by decode_bench --stream.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
tree=${1:-build/portable}
simd=${2:-build/release}
cmake -S . -B "$tree" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVANTRO_PORTABLE=ON -DVANTRO_BENCH=ON >/dev/null
cmake --build "$tree" -j2 --target vantro decode_bench >/dev/null

# Packed operations: integer ones (padd, pmul, pshuf, pcmp, punpck, ...) and floating-point
# arithmetic, shuffles and conversions on several lanes (addpd, mulps, unpcklpd, cvtdq2pd, ...).
# The bitwise float forms (andpd, andnpd, orpd, xorpd and their ...ps twins) are left out: the
# compiler takes them for a scalar's absolute value, sign and choice.
simd_report() {  # program
  objdump -d --no-show-raw-insn -C "$1" | python3 -c '
import re, sys, collections
packed = re.compile(r"\s(p(?!refetch)[a-z0-9]+|(add|sub|mul|div|max|min|sqrt|cmp|shuf|unpck[lh]|blend|hadd|hsub|dp|round)p[sd]|cvt[a-z0-9]*p[sd][a-z0-9]*)\s")
zero = re.compile(r"\sv?(p?xor|xorp[sd]|pcmpeq[bwdq])\s+%xmm([0-9]+),%xmm\2$")
move = re.compile(r"\sv?(movdq[au]|movup[sd]|movap[sd])\s")
wide = ops = moves = 0
where = collections.Counter()
fn = "?"
for line in sys.stdin:
    m = re.match(r"^[0-9a-f]+ <(.*)>:$", line)
    if m:
        fn = m.group(1)
        continue
    line = line.rstrip()
    if re.search(r"%[yz]mm[0-9]", line):
        wide += 1
        where[fn] += 1
    elif "%xmm" in line and not zero.search(line):
        if packed.search(line):
            ops += 1
            where[fn] += 1
        elif move.search(line):
            moves += 1
print("256/512-bit register uses %d, packed 128-bit operations %d, 16-byte moves %d" % (wide, ops, moves))
for f, n in where.most_common(12):
    print("  %6d %s" % (n, f[:120]))
'
}
for program in "$tree/app/vantro" "$tree/bench/decode_bench"; do
  echo "$(basename "$program"): $(simd_report "$program")"
done

stream=${3:-$("$tree/bench/decode_bench" --stream)}
if [ -x "$simd/bench/decode_bench" ]; then
  a=$("$tree/bench/decode_bench" --decode-container "$stream" --checksum 2>/dev/null)
  b=$("$simd/bench/decode_bench" --decode-container "$stream" --checksum 2>/dev/null)
  echo "portable: $a"
  echo "SIMD:     $b"
  [ "$a" = "$b" ] && echo "the same pictures" || { echo "PICTURES DIFFER"; exit 1; }
fi

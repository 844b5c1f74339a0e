#!/usr/bin/env python3
"""Hostile-input property run over the program's own command lines.

Every case takes one small stream of a container the program reads (program stream, transport
stream with 188- and 204-byte packets, VCD track, VOB, video elementary stream, MPEG audio),
damages it (truncation, overwritten or zeroed runs, flipped bits, hits right behind start codes
or packet headers, shuffled, dropped or repeated blocks) and feeds it through a path a user
takes: a frame-accurate or GOP-accurate edit into a random output format, a list joining two
or three cuts of it, a frame dump or a scene-change index. The property, for every case:

- no crash, no sanitizer report, no hang (the run is killed after --timeout seconds);
- exit 0 leaves an output that ffmpeg decodes with `-v error -err_detect explode` without a word
  (a dump: every image decodes, or none was asked for; a scene-change run: its index exists).
  An output whose complaints are all damage inside coded data (or ones ffmpeg makes word for
  word about the damaged source) carries damage the copy path took over without reading it;
  such cases are counted apart, and are faults only with --strict;
- any other exit is 1, 2 (a list or range refused) or 3 (a file that cannot be opened) with an
  error record on standard error, and a failed edit leaves no output (a scene-change run that
  met bad frames still writes its index, with the bad frames marked);
- the damaged source is unchanged afterwards.

Cases are numbered and seeded: case N of seed S is the same damage and command line on any
machine, so a failure is reproduced with `--seed S --only N --keep DIR` (DIR keeps the input,
the command line and the program's output).

The short form (`--cases 24`) runs in the test suite; the long form is run by hand, for as long
as wanted, against a sanitizer build:

    python3 tests/hostile/hostile_run.py --bin build/asan/app/vantro \\
        --fixtures build/fixtures --minutes 60 --jobs 6 --keep /tmp/hostile
"""

import argparse
import hashlib
import os
import random
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
from concurrent.futures import ThreadPoolExecutor

# name, container, picture count (for the ranges; 0 for sound only), packet size used by the
# block mutations (0: none), has sound
SOURCES = [
    ("ed_short.mpg", "ps", 26, 2048, True),
    ("ed_short.ts", "ts", 26, 188, True),
    ("ts204r.ts", "ts204", 50, 204, True),
    ("vcd_track.dat", "vcd", 100, 2352, True),
    ("dvd.vob", "vob", 49, 2048, True),
    ("two.vob", "vob", 74, 2048, True),
    ("v_pal.m2v", "es", 50, 0, False),
    ("vs_m1.m1v", "es", 25, 0, False),
    ("a48.mp2", "mpa", 0, 0, True),
    ("a44.mp3", "mpa", 0, 0, True),
]

SANITIZER_MARKS = ("Sanitizer", "runtime error:", "ERROR: LeakSanitizer")

# Edit outputs by /format letter: (extension, needs sound, needs pictures)
FORMATS = {
    "P": (".mpg", False, False),
    "T": (".ts", False, False),
    "T204": (".ts", False, False),
    "O": (".m2v", False, True),
    "A": (".mp2", True, False),
    "V": (".mpg", False, False),
    "S": (".mpg", False, False),
}


def start_codes(data):
    at, found = 0, []
    while len(found) < 4096:
        at = data.find(b"\0\0\1", at)
        if at < 0:
            break
        found.append(at)
        at += 3
    return found


def mutate(data, rng, packet):
    """Returns (damaged bytes, a short description of the damage)."""
    d = bytearray(data)
    kinds = ["truncate", "overwrite", "zero", "bits", "startcode", "drop", "repeat", "shuffle", "mix"]
    if packet:
        kinds.append("packet")
    kind = rng.choice(kinds)
    steps = [kind] if kind != "mix" else rng.sample([k for k in kinds if k != "mix"], rng.randint(2, 3))
    notes = []
    for step in steps:
        n = len(d)
        if n < 16:
            break
        if step == "truncate":
            cut = rng.choice([rng.randrange(n), rng.randrange(n // 2, n), n - rng.randint(1, 64)])
            del d[max(cut, 1):]
            notes.append(f"truncate@{cut}")
        elif step == "overwrite":
            for _ in range(rng.randint(1, 8)):
                at, length = rng.randrange(n), rng.randint(1, 64)
                d[at:at + length] = bytes(rng.randrange(256) for _ in range(len(d[at:at + length])))
            notes.append("overwrite")
        elif step == "zero":
            at, length = rng.randrange(n), rng.choice([rng.randint(1, 32), rng.randint(100, 20000)])
            d[at:at + length] = bytes(len(d[at:at + length]))
            notes.append(f"zero@{at}+{length}")
        elif step == "bits":
            for _ in range(rng.choice([1, 4, 32, 256])):
                at = rng.randrange(n)
                d[at] ^= 1 << rng.randrange(8)
            notes.append("bits")
        elif step == "startcode":
            codes = start_codes(d)
            if not codes:
                continue
            for _ in range(rng.randint(1, 6)):
                at = rng.choice(codes) + 3 + rng.randint(0, 10)
                for i in range(rng.randint(1, 4)):
                    if at + i < len(d):
                        d[at + i] = rng.choice([0, 0xFF, rng.randrange(256), d[at + i] ^ (1 << rng.randrange(8))])
            notes.append("startcode")
        elif step == "packet":
            count = n // packet
            if count == 0:
                continue
            for _ in range(rng.randint(1, 6)):
                at = rng.randrange(count) * packet + rng.randint(0, 24)
                if at < len(d):
                    d[at] = rng.choice([0, 0xFF, rng.randrange(256)])
            notes.append("packet")
        elif step in ("drop", "repeat", "shuffle"):
            size = packet if packet and rng.random() < 0.7 else rng.randint(1, 4096)
            blocks = [d[i:i + size] for i in range(0, len(d), size)]
            if len(blocks) < 2:
                continue
            if step == "drop":
                for _ in range(rng.randint(1, 4)):
                    if len(blocks) > 1:
                        del blocks[rng.randrange(len(blocks))]
            elif step == "repeat":
                for _ in range(rng.randint(1, 4)):
                    i = rng.randrange(len(blocks))
                    blocks.insert(i, blocks[i])
            else:
                i = rng.randrange(len(blocks))
                j = min(len(blocks), i + rng.randint(2, 16))
                part = blocks[i:j]
                rng.shuffle(part)
                blocks[i:j] = part
            d = bytearray(b"".join(blocks))
            notes.append(f"{step}/{size}")
    return bytes(d), "+".join(notes) or kind


def point(rng, frames):
    """An IN or OUT point: a frame number (inside, at the ends, beyond) or seconds."""
    top = max(frames, 1)
    choice = rng.random()
    if choice < 0.7:
        return str(rng.randint(0, top - 1))
    if choice < 0.85:
        return str(rng.choice([top, top + rng.randint(1, 100)]))
    return f"{rng.uniform(0, top / 25.0):.2f}s"


def frame_of(text):
    """The frame a point names, at 25 Hz (every source with pictures runs at 25 Hz)."""
    return int(float(text[:-1]) * 25) if text.endswith("s") else int(text)


def make_case(seed, number, sources):
    rng = random.Random(f"{seed}:{number}")
    name, container, frames, packet, sound = rng.choice(sources)
    task = rng.choice(["edit", "edit", "gop", "list", "dump", "scd"] if frames else ["edit", "gop"])
    args = []
    extension = os.path.splitext(name)[1]
    out = None
    empty = False
    list_text = None
    if task == "list":
        # Two or three cuts of the damaged file joined, in either mode: the joins' re-coded
        # pictures meet the damage too.
        hour = 10 if name.startswith("ed_short") else 0
        lines = ["# TYPE=EDL", "# VERSION=3.0.0"]
        for _ in range(rng.randint(2, 3)):
            a = rng.randint(0, frames + 5)
            b = a + rng.choice([rng.randint(1, 12), rng.randint(-3, frames)])
            mode = rng.choice(["VA", "V", "A"]) if sound else "V"
            tc = lambda f: f"{hour + f // 90000:02d}:{f // 1500 % 60:02d}:{f // 25 % 60:02d}:{f % 25:02d}"
            lines.append(f"in{extension} {mode} C {tc(max(a, 0))} {tc(max(b, 0))}")
        list_text = "\n".join(lines) + "\n"
        if rng.random() < 0.4:
            args.append("/mode:fast")
    if task in ("edit", "gop", "list"):
        if task == "gop":
            args.append("/mode:fast")
        if frames:
            letters = [f for f, (_, needs_sound, needs_pictures) in FORMATS.items() if sound or not needs_sound]
        else:
            letters = ["A"]
        letter = rng.choice(letters + [None])
        if letter:
            args.append(f"/format:{letter}")
            extension = FORMATS[letter][0]
            if letter == "A" and name.endswith(".mp3"):
                extension = ".mp3"
            if letter == "A" and name == "two.vob":  # its sound is AC-3
                extension = ".ac3"
        if task != "list" and rng.random() < 0.8:
            args.append(f"/in:{point(rng, frames or 75)}")
        if task != "list" and rng.random() < 0.8:
            args.append(f"/out:{point(rng, frames or 75)}")
        out = "out" + extension
    elif task == "dump":
        if rng.random() < 0.5:
            args += [f"/frame:{point(rng, frames)}" for _ in range(rng.randint(1, 3))]
        else:
            first, last, step = point(rng, frames), point(rng, frames), rng.randint(1, 9)
            args += [f"/in:{first}", f"/out:{last}", f"/fincr:{step}"]
            # An empty range (OUT at or before IN with a step above 1) writes nothing, and says nothing.
            empty = step > 1 and frame_of(last) <= frame_of(first)
        if rng.random() < 0.3:
            args.append(f"/width:{rng.choice([16, 100, 352, 720])}")
        out = "dump%d" + rng.choice([".bmp", ".jpg", ".tif"])
    else:
        if rng.random() < 0.5:
            args.append(f"/in:{point(rng, frames)}")
        if rng.random() < 0.5:
            args.append(f"/out:{point(rng, frames)}")
        out = "index.cut"
    return {"number": number, "source": name, "empty": empty, "list": list_text, "container": container,
            "packet": packet, "task": task, "args": args, "out": out, "rng": rng}


def run_tool(args, timeout=120):
    try:
        r = subprocess.run(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, stdin=subprocess.DEVNULL,
                           timeout=timeout)
        return r.returncode, r.stdout.decode("utf-8", "replace"), r.stderr.decode("utf-8", "replace")
    except subprocess.TimeoutExpired:
        return -1, "", "timeout"


def clean_decode(path, explode=True):
    args = ["ffmpeg", "-nostdin", "-v", "error"] + (["-err_detect", "explode"] if explode else [])
    code, _, err = run_tool(args + ["-i", path, "-f", "null", "-"])
    # ffmpeg's TIFF reader names the orientation tag it does not read at the error level.
    lines = [l for l in err.splitlines() if "Unknown or unsupported tag" not in l]
    return code == 0 and not lines, "\n".join(lines)


# ffmpeg's complaints about damaged coded data inside a picture or an audio frame: what a copy
# that does not parse the data it copies carries over from a damaged source. The program's own
# coded pictures and frames never draw them on clean sources.
PAYLOAD_DAMAGE = re.compile(
    r"ac-tex damaged|MVs not available|mb incr damaged|invalid cbp|end mismatch|slice mismatch|Invalid mb type|"
    r"qscale == 0|skipped MB in I-frame|skip with previntra|slice below image|overread|motion vector|"
    r"exponent .* is out-of-range|bandwidth code|big_values too big|error while decoding MB|"
    r"Error while decoding stream|invalid block|dct|header damaged|expected_bit_allocation|"
    r"incomplete frame|Error while decoding MPEG audio frame|error decoding the audio block|"
    r"interlaced frame in progressive sequence|Invalid data found when processing input|delta bit allocation|bit allocation|"
    r"exponent strategy|mantissa|Got unexpected packet|Ignoring invalid|overflow|CRC mismatch")


def carried(source, complaint):
    """Whether the output's complaints are damage the copy took over rather than made: ffmpeg
    finds the damaged source faulty too, and each complaint is damage inside coded data or one
    ffmpeg also makes, word for word, about the source."""
    source_ok, about_source = clean_decode(source)
    if source_ok:
        return False
    strip = lambda line: re.sub(r"@ 0x[0-9a-f]+", "", line).strip()
    seen = {strip(l) for l in about_source.splitlines()}
    lines = [l for l in complaint.splitlines() if l.strip() and "Last message repeated" not in l]
    # Pictures ffmpeg could not decode also leave gaps in its timestamp guesses.
    rest = [l for l in lines if not PAYLOAD_DAMAGE.search(l) and "non monotonically increasing dts" not in l
            and strip(l) not in seen]
    return bool(lines) and not rest


def judge_output(path):
    """(ok, complaint) for an edit's output. Two of ffmpeg's answers are its own limits, not
    faults of the stream: a raw video stream whose first closed GOP opens with B pictures makes
    its timestamp guess run backwards (every frame still decodes), and its MPEG audio reader
    refuses a file of a single frame. Those are judged again without the guess, or by mpg123."""
    ok, why = clean_decode(path)
    if ok:
        return ok, why
    lines = [l for l in why.splitlines() if l.strip()]
    if all("non monotonically increasing dts" in l for l in lines):
        code, _, err = run_tool(["ffmpeg", "-nostdin", "-v", "error", "-err_detect", "explode", "-i", path,
                                 "-vsync", "cfr", "-f", "null", "-"])
        return code == 0 and not err.strip(), err.strip() or why
    if len(lines) <= 2 and all(re.search(r"Could not seek to|Invalid argument", l) for l in lines):
        code, _, err = run_tool(["mpg123", "-q", "-t", path])
        return code == 0 and not err.strip(), err.strip() or why
    return ok, why


def run_case(case, opts, data_cache):
    """Runs one case; returns None when the property holds, else a description of the fault."""
    work = tempfile.mkdtemp(prefix=f"hostile{case['number']}_", dir=opts.scratch)
    try:
        original = data_cache[case["source"]]
        damaged, damage = mutate(original, case["rng"], case["packet"])
        source = os.path.join(work, "in" + os.path.splitext(case["source"])[1])
        with open(source, "wb") as f:
            f.write(damaged)
        digest = hashlib.sha256(damaged).hexdigest()
        os.makedirs(os.path.join(work, "home", "prx"), exist_ok=True)
        first = os.path.basename(source)
        if case["list"]:
            with open(os.path.join(work, "cuts.edl"), "w") as f:
                f.write(case["list"])
            first = "cuts.edl"
        argv = [opts.bin] + case["args"] + [first, case["out"]]
        env = dict(os.environ)
        env["VANTRO_HOME"] = os.path.join(work, "home")
        env.setdefault("ASAN_OPTIONS", "detect_leaks=1:abort_on_error=1")
        env.setdefault("UBSAN_OPTIONS", "halt_on_error=1:print_stacktrace=1")
        started = time.monotonic()
        proc = subprocess.Popen(argv, cwd=work, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, start_new_session=True)
        try:
            out, err = proc.communicate(timeout=opts.timeout)
            code = proc.returncode
        except subprocess.TimeoutExpired:
            os.killpg(proc.pid, signal.SIGKILL)
            out, err = proc.communicate()
            code = None
        seconds = time.monotonic() - started
        out = out.decode("utf-8", "replace")
        err = err.decode("utf-8", "replace")
        fault = judge(case, work, source, digest, code, out, err)
        label = (f"case {case['number']}: {case['source']} [{damage}] {case['task']}: "
                 f"{' '.join(argv[1:])} -> {code} ({seconds:.1f} s)")
        if fault and opts.keep:
            keep = os.path.join(opts.keep, f"s{opts.seed}_c{case['number']}")
            shutil.rmtree(keep, ignore_errors=True)
            shutil.copytree(work, keep, ignore=shutil.ignore_patterns("home"))
            with open(os.path.join(keep, "case.txt"), "w") as f:
                f.write(f"{label}\n{fault}\n--- stdout\n{out}\n--- stderr\n{err}\n")
        return label, fault, code
    finally:
        shutil.rmtree(work, ignore_errors=True)


def judge(case, work, source, digest, code, out, err):
    if code is None:
        return "hang: killed after the time limit"
    for mark in SANITIZER_MARKS:
        if mark in err or mark in out:
            return "sanitizer report: " + err[err.find(mark) - 200 if err.find(mark) > 200 else 0:][:3000]
    if code < 0 or code >= 128:
        return f"crash: signal or abort (exit {code})\n{err[-2000:]}"
    with open(source, "rb") as f:
        if hashlib.sha256(f.read()).hexdigest() != digest:
            return "the source file was modified"
    outputs = sorted(n for n in os.listdir(work) if n.startswith(("out", "dump", "index")))
    if code == 0:
        if case["task"] in ("edit", "gop", "list"):
            if case["out"] not in outputs:
                return "exit 0 without an output"
            ok, why = judge_output(os.path.join(work, case["out"]))
            if not ok:
                if carried(source, why):
                    return "carried: exit 0 with the source's damage copied into the output: " + why[:1500]
                return "exit 0 with a damaged output: " + why[:1500]
        elif case["task"] == "dump":
            if not outputs and not case.get("empty"):
                return "exit 0 without an image"
            for name in outputs:
                ok, why = clean_decode(os.path.join(work, name), explode=False)
                if not ok:
                    return f"exit 0 with a broken image {name}: {why[:500]}"
        elif "index.cut" not in outputs:
            return "exit 0 without an index"
        return None
    if code not in (1, 2, 3):
        return f"exit {code} (a failure exits 1, 2 for a refused list or range, 3 for a file that cannot be opened)"
    if not err.strip():
        return "failure without an error record"
    # A scene-change run that met bad frames still writes its index, with the bad frames marked.
    # An edit that wrote fewer pictures than its range asked keeps them, says so, and exits 1.
    short = "the output is shorter than asked" in err
    if case["task"] in ("edit", "gop", "list") and outputs and not short:
        return f"a failed run left {outputs}"
    if short:
        for name in outputs:
            ok, why = judge_output(os.path.join(work, name))
            if not ok and not carried(source, why):
                return f"a short output {name} that does not decode: {why[:500]}"
    return None


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--bin", required=True, help="the vantro program")
    parser.add_argument("--fixtures", required=True, help="the folder of generated test streams")
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--cases", type=int, default=0, help="cases to run (0: until --minutes)")
    parser.add_argument("--first", type=int, default=0, help="number of the first case")
    parser.add_argument("--only", type=int, action="append", help="run only this case number (repeatable)")
    parser.add_argument("--minutes", type=float, default=0, help="run until this much time has passed")
    parser.add_argument("--jobs", type=int, default=2)
    parser.add_argument("--timeout", type=float, default=120, help="seconds before a run counts as a hang")
    parser.add_argument("--keep", help="folder that keeps each failing case")
    parser.add_argument("--source", action="append", help="only sources with this name (repeatable)")
    parser.add_argument("--strict", action="store_true",
                        help="count outputs that carry damage copied from the source as faults")
    parser.add_argument("--verbose", action="store_true", help="print every case")
    opts = parser.parse_args()
    opts.bin = os.path.abspath(opts.bin)
    if opts.keep:
        opts.keep = os.path.abspath(opts.keep)
        os.makedirs(opts.keep, exist_ok=True)
    if not opts.cases and not opts.minutes and not opts.only:
        opts.cases = 16

    sources = [s for s in SOURCES if not opts.source or s[0] in opts.source]
    data_cache = {}
    for s in sources:
        path = os.path.join(opts.fixtures, s[0])
        try:
            with open(path, "rb") as f:
                data_cache[s[0]] = f.read()
        except OSError as e:
            print(f"missing source stream: {e}", file=sys.stderr)
            return 2

    opts.scratch = tempfile.mkdtemp(prefix="hostile_run.")
    deadline = time.monotonic() + opts.minutes * 60 if opts.minutes else None
    if opts.only:
        numbers = iter(opts.only)
    elif opts.cases:
        numbers = iter(range(opts.first, opts.first + opts.cases))
    else:
        numbers = iter(range(opts.first, 1 << 62))

    faults, carried_cases, ran, failures = [], [], 0, 0
    try:
        with ThreadPoolExecutor(max_workers=opts.jobs) as pool:
            pending = set()

            def submit():
                if deadline and time.monotonic() > deadline:
                    return False
                number = next(numbers, None)
                if number is None:
                    return False
                pending.add(pool.submit(run_case, make_case(opts.seed, number, sources), opts, data_cache))
                return True

            for _ in range(opts.jobs * 2):
                if not submit():
                    break
            while pending:
                done = next(iter(pending))
                for future in list(pending):
                    if future.done():
                        done = future
                        break
                else:
                    time.sleep(0.05)
                    continue
                pending.discard(done)
                label, fault, code = done.result()
                ran += 1
                failures += code not in (0, None)
                if fault and fault.startswith("carried:") and not opts.strict:
                    carried_cases.append((label, fault))
                    if opts.verbose:
                        print(f"COPY  {label}\n  {fault.splitlines()[0]}", flush=True)
                elif fault:
                    faults.append((label, fault))
                    print(f"FAULT {label}\n  {fault.splitlines()[0]}", flush=True)
                elif opts.verbose:
                    print(f"ok    {label}", flush=True)
                submit()
    finally:
        shutil.rmtree(opts.scratch, ignore_errors=True)

    print(f"hostile inputs, seed {opts.seed}: {ran} cases, {ran - failures} clean outputs, "
          f"{failures} refused with a record or faulty, {len(carried_cases)} outputs carrying their source's "
          f"damage, {len(faults)} faults")
    print(f"{ran - len(faults)} passed, {len(faults)} failed")
    return 1 if faults or ran == 0 else 0


if __name__ == "__main__":
    sys.exit(main())

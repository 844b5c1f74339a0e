#!/usr/bin/env python3
"""Judges the video of an output as a hardware decoder's buffer would: per picture (access unit,
zero runs included) its size against vbv_buffer_size, the zero stuffing, the vbv_delay values, and
a walk of the buffer at the declared rate (for an output whose pictures say 0xFFFF, a buffer that
fills at that rate until full and then waits). Usage: seam_check.py FILE [FIRST LAST] (a picture range
in stream order to print)."""
import subprocess, sys

def es_of(path):
    if path.endswith(('.m2v', '.m1v', '.mpv')):
        return open(path, 'rb').read()
    return subprocess.run(['ffmpeg', '-nostdin', '-v', 'error', '-i', path, '-map', '0:v:0', '-c', 'copy',
                           '-f', 'mpeg2video', '-'], capture_output=True, check=True).stdout

def walk(es, pics, rate, bufbits, frate):
    """The buffer at the declared rate from the first picture's vbv_delay on: each picture's
    span (from the end of the one before, headers in front included) must have arrived by its
    decoding time, the bits arrived by then must fit the buffer, and each vbv_delay must be
    within 2 ticks of its start code's time in the buffer."""
    if not pics or rate <= 0:
        print("walk: no rate")
        return
    if pics[0]['delay'] == 0xFFFF:
        walk_variable(pics, rate, bufbits, frate)
        return
    total = len(es) * 8.0
    t0 = (pics[0]['start'] + 4) * 8.0 / rate + pics[0]['delay'] / 90000.0
    span_start, under, over, off, first = 0, 0, 0, 0, ''
    for n, p in enumerate(pics):
        tn = t0 + n / frate
        if p['end'] * 8.0 / rate > tn + 1e-9:
            under += 1
            first = first or f'underflow at picture {n}'
        held = min(rate * tn, total) - span_start * 8.0
        if held > bufbits + 1e-6:
            over += 1
            first = first or f'overflow at picture {n}: {held:.0f} bits'
        expected = (tn - (p['start'] + 4) * 8.0 / rate) * 90000.0
        if p['delay'] != 0xFFFF and abs(p['delay'] - expected) > 2.0:
            off += 1
            first = first or f'vbv_delay {p["delay"]} of picture {n}, expected {expected:.0f}'
        span_start = p['end']
    print(f"walk: {under} underflows, {over} overflows, {off} delays off{' (first: ' + first + ')' if first else ''}")

def walk_variable(pics, rate, bufbits, frate, first_delay=None):
    """The buffer of an output whose pictures all say 0xFFFF: bits enter at the declared rate
    while it has room and wait while it is full; picture 0 is decoded `first_delay` seconds after
    its first bit entered (by default the time three quarters of the buffer take at the rate, as
    the program's model starts), the next ones a period apart. Each picture's span (headers in
    front included) must be in by its decoding time; a delay other than 0xFFFF is a mixed
    convention."""
    if first_delay is None:
        first_delay = min(0.75 * bufbits / rate, 57343 / 90000.0)
    fill, t, under, mixed, first = 0.0, 0.0, 0, 0, ''
    spans = [pics[0]['end'] * 8.0] + [(p['end'] - q['end']) * 8.0 for q, p in zip(pics, pics[1:])]
    k, left = 0, spans[0]   # the span arriving and its bits still to come
    for n, p in enumerate(pics):
        tn = first_delay + n / frate
        # Bits flow in until the decoding time, stopping while the buffer is full.
        while t < tn and k < len(spans):
            room = bufbits - fill
            if room <= 1e-6:
                t = tn
                break
            step = min(left, room, (tn - t) * rate)
            fill += step
            left -= step
            t += step / rate
            if left <= 1e-6:
                k += 1
                left = spans[k] if k < len(spans) else 0.0
        if k <= n:
            under += 1
            first = first or f'underflow at picture {n}'
            # The decoder waits for the picture: the buffer takes the rest of it at once.
            while k <= n and k < len(spans):
                fill += left
                k += 1
                left = spans[k] if k < len(spans) else 0.0
        fill -= spans[n]
        if p['delay'] != 0xFFFF:
            mixed += 1
            first = first or f'vbv_delay {p["delay"]} of picture {n} in a 0xFFFF stream'
    print(f"walk (0xFFFF, buffer fills at the rate until full): {under} underflows, {mixed} delays not 0xFFFF"
          f"{' (first: ' + first + ')' if first else ''}")

def main():
    es = es_of(sys.argv[1])
    codes = []
    i = es.find(b'\0\0\1')
    while i >= 0 and i + 3 < len(es):
        codes.append((i, es[i + 3]))
        i = es.find(b'\0\0\1', i + 3)
    rate = buf = None
    fr = {1: 24000 / 1001, 2: 24, 3: 25, 4: 30000 / 1001, 5: 30, 6: 50, 7: 60000 / 1001, 8: 60}
    pics = []
    bounds = [p for p, c in codes if c in (0xB3, 0xB8, 0x00, 0xB7)]
    for n, (p, c) in enumerate(codes):
        if c == 0xB3 and rate is None:
            h = es[p + 4:p + 12]
            rate = ((h[4] << 10) | (h[5] << 2) | (h[6] >> 6))
            buf = ((h[6] & 0x1F) << 5) | (h[7] >> 3)
            frate = fr.get(h[3] & 15, 25)
        if c == 0x00:
            h = es[p + 4:p + 8]
            delay = ((h[1] & 7) << 13) | (h[2] << 5) | (h[3] >> 3)
            ptype = (h[1] >> 3) & 7
            end = next((b for b in bounds if b > p), len(es))
            body = es[p:end]
            zeros = len(body) - len(body.rstrip(b'\0'))
            pics.append(dict(start=p, end=end, size=end - p, zeros=zeros, delay=delay, type=' IPB'[ptype]))
    bufbytes = buf * 2048
    total = len(es)
    zeros = sum(p['zeros'] for p in pics)
    over = [k for k, p in enumerate(pics) if p['size'] > bufbytes]
    ffff = sum(1 for p in pics if p['delay'] == 0xFFFF)
    sat = sum(1 for p in pics if p['delay'] in (0xFFFE, 65534))
    print(f"pictures {len(pics)} rate {rate * 400} buffer {bufbytes} video bytes {total} "
          f"zero stuffing {zeros} ({100.0 * zeros / max(total, 1):.2f} %) largest {max(p['size'] for p in pics)} "
          f"over buffer {len(over)} {over[:10]} delays 0xFFFF {ffff} 65534/0xFFFE {sat}")
    walk(es, pics, rate * 400, buf * 16384, frate)
    if len(sys.argv) > 3:
        a, b = int(sys.argv[2]), int(sys.argv[3])
        for k in range(a, min(b, len(pics))):
            p = pics[k]
            print(k, p['type'], p['size'], p['zeros'], p['delay'])

main()

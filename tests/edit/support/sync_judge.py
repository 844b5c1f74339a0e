#!/usr/bin/env python3
"""Judges the sync of a stream made of the flash-and-burst streams (black pictures, a white one
every 25 frames, a 40 ms tone burst at the same instant) with ffprobe and ffmpeg only.

Prints one line of facts, `key=value` separated by blanks:
  video      seconds of pictures (count x frame period)
  audio      seconds of sound (sum of the audio packets' durations)
  frame      seconds of one audio frame
  vend aend  where the pictures and the sound end (seconds, first stamp + duration)
  vspan      seconds from the first picture's stamp to the end of the last one's (its stamp +
             one period): the pictures' time with the places that damage left empty; the
             count's seconds without stamps
  jump       the largest audio stamp gap or overlap (seconds; 0 without stamps to judge)
  flashes    the flashes judged
  worst      the largest |burst - flash| less the source's own (seconds)
  last       that offset at the last flash judged
  lastbegin lastend  the offsets of the burst's onset alone and of its end alone at the last
             flash (a source's own offsets, to judge its edits against)
Usage: sync_judge.py FILE [REFERENCE_OFFSET [REFERENCE_END_OFFSET]]
A burst's offset is that of its onset or of its end, whichever is nearer its flash: a join cuts
the sound within a frame of a burst's edge there, and the coder's filter bank, which spreads an
edge over the frames on both sides of it, then shows that edge a few milliseconds off in the
decoded sound; a sync error moves both edges alike.
With no stamps of its own (an elementary stream) a file is judged as a multiplexer would place
it: pictures and sound both from 0.
"""
import subprocess
import sys

BURST = 0.040  # seconds of tone at each flash


def run(args):
    return subprocess.run(args, check=True, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL).stdout


def probe(path, stream, entries):
    out = run(["ffprobe", "-v", "error", "-select_streams", stream, "-show_entries", entries, "-of",
               "csv=p=0", path]).decode()
    rows = []
    for line in out.splitlines():
        parts = [p for p in line.strip().split(",") if p != ""]
        if parts:
            rows.append(parts)
    return rows


def main():
    path = sys.argv[1]
    reference = float(sys.argv[2]) if len(sys.argv) > 2 and sys.argv[2] != "-v" else 0.0
    reference_end = float(sys.argv[3]) if len(sys.argv) > 3 and sys.argv[3] != "-v" else 0.0
    srate = int(probe(path, "a:0", "stream=sample_rate")[0][0])
    rate = probe(path, "v:0", "stream=r_frame_rate")
    num, den = (int(x) for x in rate[0][0].split("/"))
    period = den / num
    vpts = sorted(float(r[0]) for r in probe(path, "v:0", "packet=pts_time") if r[0] != "N/A")
    apk = [(r[0], float(r[1])) for r in probe(path, "a:0", "packet=pts_time,duration_time")]
    luma = run(["ffmpeg", "-nostdin", "-v", "error", "-i", path, "-map", "0:v:0", "-fps_mode", "passthrough",
                "-vf", "scale=8:8", "-pix_fmt", "gray", "-f", "rawvideo", "-"])
    pcm = run(["ffmpeg", "-nostdin", "-v", "error", "-i", path, "-map", "0:a:0", "-ac", "1", "-f", "s16le", "-"])
    frames = len(luma) // 64
    video = frames * period
    audio = sum(d for _, d in apk)
    stamped = all(p != "N/A" for p, _ in apk) and len(vpts) == frames
    if stamped:
        astamps = [float(p) for p, _ in apk]
        # Each stamp against the line of the durations before it. ffmpeg's demuxer now and then
        # gives one packet the stamp of its neighbour (a PES stamp names the first frame that
        # starts in it): a lone step off the line that the next packet comes back from is not
        # the stream's.
        line, dev = astamps[0], []
        for i in range(len(apk)):
            dev.append(astamps[i] - line)
            line += apk[i][1]
        lone = [0 < i < len(dev) - 1 and abs(dev[i + 1] - dev[i - 1]) < 0.0005 for i in range(len(dev))]
        jump = 0.0
        for i in range(1, len(dev)):
            if not lone[i] and not lone[i - 1]:
                jump = max(jump, abs(dev[i] - dev[i - 1]))
        vstart, astart = vpts[0], astamps[0]
        vtimes = vpts
        vspan = vpts[-1] + period - vpts[0]
    else:
        jump, vstart, astart = 0.0, 0.0, 0.0
        vtimes = [i * period for i in range(frames)]
        vspan = video
    frame = apk[0][1] if apk else 0.0

    # The sound's envelope in 1 ms windows; a burst starts where it first passes a quarter of
    # the loudest window.
    import array
    samples = array.array("h")
    samples.frombytes(pcm[: len(pcm) // 2 * 2])
    win = srate // 1000
    loud = max(max(samples, default=0), -min(samples, default=0))

    def level(k):  # mean magnitude of the 1 ms window k
        part = samples[k * win:(k + 1) * win]
        return sum(abs(x) for x in part) / win

    windows = len(samples) // win
    mean = [sum(luma[i * 64:(i + 1) * 64]) / 64 for i in range(frames)]
    flash = [m > 128 for m in mean]
    offsets, starts, ends = [], [], []
    for i in range(frames):
        if not flash[i]:
            continue
        # Alone: no other flash within three frames, so that one burst answers one flash.
        if any(flash[j] for j in range(max(0, i - 3), min(frames, i + 4)) if j != i):
            continue
        t = vtimes[i] - astart
        lo = int((t - 0.06) * srate / win)
        hi = int((t + 0.06) * srate / win)
        if lo < 0 or hi >= windows:
            continue
        onset = None
        for k in range(lo, hi):
            if level(k) > loud / 8:
                onset = k
                break
        if onset is None:
            offsets.append(1.0)  # no burst at all near its flash
            starts.append(1.0)
            ends.append(1.0)
            continue
        end = onset
        while end < min(windows, onset + 100) and level(end) > loud / 8:
            end += 1
        begins = onset * win / srate - t - reference
        starts.append(begins)
        ends.append(end * win / srate - (t + BURST) - reference_end)
        offsets.append(begins if abs(begins) <= abs(ends[-1]) else ends[-1])
    worst = max((abs(o) for o in offsets), default=0.0)
    if "-v" in sys.argv: print(" ".join("%.3f" % o for o in offsets))
    print("video=%.6f audio=%.6f frame=%.6f vend=%.6f aend=%.6f jump=%.6f flashes=%d worst=%.6f last=%.6f "
          "lastbegin=%.6f lastend=%.6f vspan=%.6f" %
          (video, audio, frame, vstart + video, astart + audio, jump, len(offsets), worst,
           offsets[-1] if offsets else 0.0, starts[-1] if starts else 0.0, ends[-1] if ends else 0.0, vspan))


if __name__ == "__main__":
    main()

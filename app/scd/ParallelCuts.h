// The cut detector on several threads.
//
// The clip is split into chunks of display frames; each thread opens the source on its own
// (bit stream, navigator, decoder, probe, detector) and runs the detector over the chunks it
// takes, starting a few frames early. The detector forgets everything it carried once it has
// tested a reference picture, and the probe's DC images depend on the coded data alone, so a
// chunk entered through a reference picture sees what one thread walking the whole clip sees:
// the cuts it confirms while testing the chunk's own frames are those of the one-thread run.
// They are added to the clip chunk by chunk, in frame order, as that run adds them.
//
// Anything the one-thread loop reports (a picture that cannot be read, a field picture, a
// record on a worker's error or warning stack) and a chunk whose lead-in holds no reference
// picture make the whole run give up: the caller then runs the one-thread loop, whose messages
// and finds stay exactly its own.
#pragma once

#include "app/scd/Splitter.h"
#include "app/scd/VideoSegment.h"

#include <cstdint>
#include <string>

namespace qkz_scd {

// Frames a chunk starts early, so that its lead-in holds a reference picture (I or P) in
// display order; a lead-in without one gives the run up.
constexpr int32_t kChunkLeadIn = 16;
// The fewest frames a chunk analyses: shorter clips run on one thread.
constexpr int32_t kMinimumChunkFrames = 600;

// The parsed pictures a thread's decoder keeps. The detector holds the picture it tests and
// its two references, and the probe keeps the DC images it built, so a small pool reads no
// picture twice; every picture of the pool is a macroblock store that the thread fills with
// fresh memory once, and that the threads' caches then share.
constexpr int kWorkerPictures = 5;

// The most threads a detection takes unless told otherwise: each keeps a decoder with
// kWorkerPictures parsed pictures.
constexpr int32_t kMaximumThreads = 8;

// The threads a detection runs on: the processors of the process's affinity mask, 1 to
// kMaximumThreads, or the decimal value of the environment variable QKZ_SCD_THREADS when it
// is 1 or more (at most 256).
int32_t detectionThreads();

// Runs the cut detector (built from `texts` with the sensitivity) over [clip start, clip end)
// of the source file's default video stream on up to `threads` threads, in chunks of at least
// `minimumChunk` frames, and adds its cuts to the clip. False when it did not run or gave up:
// the clip is then unchanged and no record is left on the calling thread's stacks.
bool detectCutsInParallel(QKZ_Clip& clip, const std::string& source, const QKZ_SplitterParameters& texts,
                          float sensitivity, int32_t threads, int32_t minimumChunk = kMinimumChunkFrames);

}  // namespace qkz_scd

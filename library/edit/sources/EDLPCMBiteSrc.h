// The sound of a whole edit decision list as one sound source: 16-bit stereo in bites of a
// fixed duration, the sound parts of the list's entries laid end to end on the list's time
// line.
//
// Part k covers n_k frames of the time line and begins at output sample
// P_k = round(N_k x sampleRate / frameRate) (N_k the frames of the sound parts before it, the
// list's output rate taken as an exact ratio), so that junctions stay on their samples however
// many there are. A part gives exactly P_(k+1) - P_k samples: what its source delivers beyond
// is dropped, what it lacks is silence. With continuousAudio, the ticks a part's source skipped
// (gaps between its frames' stamps) move into this source's skippedTicks and shorten the part
// by that time, so that later parts start earlier; the consumer takes the time back by dropping
// pictures.
//
// A part's source is created when playback reaches it and released when playback leaves it. A
// part whose source cannot be built keeps its place as silence; the records stay on the stack.
// The files the cut parts read stay open between parts (their streams, navigator and frame
// decoder, at most kOpenFiles at a time) until no later part reads them.
//
// Parts: a cut or a fade entry with sound gives its file's range (unfaded); a blank gives
// silence; a transition gives its leading cut, the first file up to the middle and the second
// from the middle (with ZPX_NEW_TRANSITIONS set, a dissolve fades the first out and the second
// in instead), then its trailing cut, all only when the transition's mode has sound. Stills,
// files without MPEG audio and entries without a file give silence.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "edit/edl/EDL.h"
#include "edit/sources/PCMBiteSrc.h"
#include "edit/sources/UnaryPCMBiteSrc.h"
#include "kernel/TimeCode.h"

class QKZ_EDLPCMBiteSrc : public QKZ_PCMBiteSrc {
public:
    explicit QKZ_EDLPCMBiteSrc(double biteSeconds);
    ~QKZ_EDLPCMBiteSrc() override;

    // Copies the valid entries of list into the source's own list (read once, at set-up).
    void addEntries(const QKZ_EDL& list);

    // With x = the time line's samples / samplesPerBite and n = trunc(x): n when
    // x - n <= 1 / sampleRate, else ceil(x). 0 for a list without sound.
    int64_t getNumBites() override;
    double getNumBitesExact() override;
    int getSamplesPerBite() override;
    float getSampleRate() override;
    // Bite i of the edit, owned by this source; null outside 0 .. getNumBites() - 1. Bites
    // past the last part are silent. Requests in order read every part sequentially.
    QKZ_PCMBite* getPCMBite(int i) override;
    // Audio frames the parts' sources decoded since set-up (released parts included).
    int64_t getFramesDecoded() override;

    // Files kept open for the parts at most.
    static constexpr size_t kOpenFiles = 8;
    // Files open now (tests read it).
    size_t getOpenFileCount() const { return opened.size(); }

    // Builds the part list from the own list (run by every getter when not yet done).
    bool setUp();

    // The parts as laid out: first output sample and frame count of each.
    struct PartInfo {
        int64_t start = 0;
        int64_t frames = 0;
    };
    std::vector<PartInfo> getParts();

private:
    struct Part {
        enum Kind { kSilence, kFile, kTransition } kind = kSilence;
        std::string file1, file2;
        TimeCode in1, out1, in2, out2;
        QKZ_TCFrameRate rate;  // the rate its times are read at (kind 1)
        int64_t frames = 0;
        int64_t start = 0;  // P_k
        int64_t end = 0;    // P_(k+1)
        size_t lastUse = 0; // the last part that reads file1 (kind 1)
    };
    // A file kept open for the parts, lent to one part's source at a time.
    struct OpenedFile {
        std::string name;
        qkz_snd::OpenSoundHndle sound;
        uint64_t lentAt = 0;  // when it was last lent, for eviction
        size_t lastUse = 0;   // the last part that reads it
    };

    void addPart(Part::Kind kind, const std::string& file, const TimeCode& in, const TimeCode& out,
                 const QKZ_TCFrameRate& rate, int64_t frames);
    void addTransition(QKZ_EDLEntry& entry);
    // The part's source: the file's sound, a dissolve's or silence.
    QKZ_MPEGPCMBiteSrcHndle makeEntrySource(const Part& part);
    // Positions the reading state on output sample o (no shift).
    void position(int64_t o);
    void openPart();
    void closePart();
    // The opened file for part k's file: one kept open and not lent, or a new one.
    qkz_snd::OpenSoundHndle lendFile(const Part& part);
    // Closes the kept files no part from k on reads.
    void dropFilesBefore(size_t k);

    std::unique_ptr<QKZ_EDL> edl;
    std::vector<Part> parts;
    bool prepared = false;
    double biteSeconds = 0.0;
    int samplesPerBite = 0;
    float sampleRate = 0.0f;
    int64_t totalSamples = 0;
    double totalBites = 0.0;
    qkz_snd::ExactRate outputRate;
    std::unique_ptr<QKZ_PCMBite> bite;

    // Reading state.
    int lastIndex = -2;
    size_t partIndex = 0;
    int64_t partPos = 0;     // samples of the current part delivered
    int64_t partShift = 0;   // samples the current part is shortened by (skipped time)
    int64_t shiftBefore = 0; // samples the earlier parts were shortened by
    QKZ_MPEGPCMBiteSrcHndle current;
    std::vector<OpenedFile> opened;
    uint64_t lends = 0;
    int64_t framesDone = 0;  // decoded by the parts' sources released since set-up
    bool currentOpen = false;
    bool currentDone = false;  // its source has nothing more
    int localBite = 0;         // the next bite to ask the part's source for
    QKZ_PCMBite* held = nullptr;  // the part's last bite
    int heldPos = 0;
    int heldValid = 0;
};

class QKZ_EDLPCMBiteSrcHndle : public QKZ_PCMBiteSrcHndle {
public:
    QKZ_EDLPCMBiteSrcHndle() = default;
    explicit QKZ_EDLPCMBiteSrcHndle(QKZ_EDLPCMBiteSrc* source) : QKZ_PCMBiteSrcHndle(source) {}
    QKZ_EDLPCMBiteSrc* edlSrc() const { return static_cast<QKZ_EDLPCMBiteSrc*>(src()); }
};

// A new source of bites of biteSeconds (0.1: 4800 samples at 48 kHz, 4410 at 44.1 kHz).
QKZ_EDLPCMBiteSrcHndle createEDLPCMBiteSrc(double biteSeconds);

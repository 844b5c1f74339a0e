// The navigator without index file: navigates a program, transport, VCD or VOB stream from the
// first sequence and GOP headers alone. It estimates where a frame's GOP lies from the bytes per
// frame, reads that GOP, takes the GOP's first frame from the time stamps of its pictures
// (frame = (PTS - first PTS) / frame period - temporal_reference) and steps to neighbouring
// GOPs, or re-estimates for a far target, until it holds the frame. Every GOP found becomes a
// sample of a 16-bucket frame-offset cache that sharpens later estimates.
//
// Numbering by time stamps equals numbering by pictures (the index navigator's) only while
// every picture lasts one frame period, the stamps run on without a jump and the sequence
// header does not change. Every GOP it reads is checked for that: no picture repeats a field
// (repeat_first_field), every picture that carries its own PTS lies within half a frame period
// of first + temporal_reference, a sequence header met equals the first in everything but
// bit_rate and vbv_buffer_size, a step to a neighbouring GOP finds it adjacent, and no I
// picture repeats a temporal_reference of its GOP.
// - Opening probes the first GOP, the first GOP within 4 MiB after 1/4, 1/2 and 3/4 of the file
//   and the last GOP; their first frames must increase in file order, the last PTS must lie
//   after the first, and where their GOP time codes move at all, the frames by stamps must pass
//   as many frames from one probed GOP to the next as the time codes do, within two (pieces
//   joined by cat whose stamps jump forward at the joint: each piece's time codes start again).
//   A failure pushes "<name> cannot be navigated by its time stamps." with the
//   check's detail (class "HotNavigator", operation "init"), and the factory's automatic choice
//   builds the index navigator instead.
// - A check that fails in a lookup writes the source's index file (when index files can be
//   written), pushes "<name> cannot be navigated by its time stamps; an index file was written,
//   run the task again." (or "<name> cannot be navigated by its time stamps." when none was
//   written) with the detail (operation "getGOPPtr"), and answers that lookup and every later
//   one with null (-1, the null offset) and the same record: answers already given keep their
//   meaning.
//
// Properties of the file ("hotnav_seq0_*", "hotnav_gop0_*", "hotnav_bytes_per_videoframe",
// "hotnav_estimated_nframes") let a later navigator of the same file open without a search.
//
// Threads: one thread uses a navigator at a time; the mutex keeps init, getGOPPtr,
// getGOPFrameAtOffset and the picture lookup from overlapping and is never nested.
#pragma once

#include "decode/mpeg/navigate/FrameOffsetCache.h"
#include "decode/mpeg/navigate/Navigator.h"
#include "decode/mpeg/systems/MPEGProperties.h"
#include "kernel/FileUtil.h"

#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

class QKZ_BufferFiller;

class QKZ_HotNavigator : public QKZ_Navigator {
public:
    // Builds the navigator part and runs init. Failures are records: the video half's
    // (VidNavigator.h), then init's.
    QKZ_HotNavigator(QKZ_VidRdBS* videoStream, QKZ_AudRdBS* audioStream);
    ~QKZ_HotNavigator() override;

    // Reads the first headers, the estimates and the probe. Records (class "HotNavigator",
    // operation "init"): "Video is null."; "Cannot navigate STREAM based input yet." for input
    // that is not a file; "<name> is not a valid MPEG." with "Does not contain a sequence
    // header."; the probe's record above. Does nothing after the video half failed.
    void init();

    // The first sequence header's location for every frame.
    QKZ_Offset getSequenceLocation(int frame) override;
    // The estimate: the first GOP header at or after the interpolated position of frame - 8
    // (or the last GOP header before it). Takes no lock.
    QKZ_Offset getGOPLocation(int frame) override;
    QKZ_Offset getPictureLocationByPTS(QKZ_TimeStamp pts) override;
    // Reads the GOP only up to the picture when no GOP kept holds it (the checks apply to what
    // was read); the range of the GOP is not needed for this answer.
    QKZ_Offset getPictureLocation(int frame) override;
    const QKZ_Sequence* getSequence(int frame) override;
    // The one currentGOP record (its range, location, header fields, sequence0); its contents
    // change with the next lookup. Null when none holds the frame.
    const QKZ_GOP* getGOPPtr(int frame) override;
    const QKZ_GOP* getScannedGOP(int frame) override;
    int getGOPFrameAtOffset(int64_t position) override;

    // The handle's getDouble (-1.0 without properties) and makeEntry of a double.
    double getDoubleProperty(const std::string& key) const;
    void setDoubleProperty(const std::string& key, double value);

    double getBytesPerFrame() const { return bytesPerFrame; }
    double getEstimatedFrames() const { return estimatedFrames; }
    // Whether a check failed after opening (every lookup answers null from then on).
    bool isBroken() const override { return broken; }
    // GOPs read so far (opening's probe included), for checks of what a lookup costs.
    int getGOPReads() const { return gopReads; }

    // One GOP read from its header to the next GOP header.
    struct Scan {
        QKZ_GOP header;
        int first = 0;
        int last = -1;
        QKZ_Offset next;                                    // the next GOP header met; null at the end
        int64_t lastPicture = -1;                            // position of the last picture header
        std::vector<std::pair<int, QKZ_Offset>> pictures;  // temporal_reference, location
        std::string fault;                                  // the failed check's detail
        // The scan stopped at the wanted picture (its header and extensions read): last counts
        // only the pictures read and next is null.
        bool partial = false;
        // Decode time of the GOP's first coded picture less its first frame, in frames (NaN
        // when no picture carries a stamp).
        double decodeLead = std::numeric_limits<double>::quiet_NaN();
        // Pictures after the last whose temporal reference restarted without a GOP header in
        // a transport stream that lost packets: they are left out of this GOP's range, and the
        // frames between its last and the next GOP's first are empty places.
        bool headless = false;
    };

protected:
    int64_t currentSize();
    // Reads the GOP at loc; false when no GOP header lies there. With a wanted frame (>= 0) the
    // scan stops once it holds that frame's picture header and extensions (s.partial); it reads
    // on to the next GOP header when the GOP turns out not to hold the frame.
    bool scanGOP(const QKZ_Offset& loc, Scan& s, int wanted = -1);
    // A stamped picture of the GOP scanGOP reads.
    struct Stamp {
        int tr;
        double frames;  // (PTS - first PTS) / frame period
        int64_t position;
        double decode;  // (DTS - first PTS) / frame period
        size_t index;   // the picture's place in the GOP, in coded order
    };
    // scanGOP's steps. checkExtensionInGOP: a picture coding extension (its start code just
    // read) that repeats fields is s's fault. checkSequenceInGOP: a sequence header (its start
    // code just read) with other parameters than the first is s's fault; false at the end of
    // data. countFirstFrame: s.first (and decodeLead) from the stamps, else from the last
    // stamped packet before loc; stamps off their frames are s's fault.
    void checkExtensionInGOP(Scan& s);
    bool checkSequenceInGOP(Scan& s);
    void countFirstFrame(const QKZ_Offset& loc, const std::vector<Stamp>& stamps, Scan& s);
    // Whether the transport stream under the video found packets of the video missing so far
    // (false for other containers).
    bool lostVideoPackets() const;
    // The GOP before the one s scanned (the last GOP header at or before its position - 12),
    // found and scanned into out in one forward pass; null when that pass cannot tell (the
    // caller then searches backwards).
    QKZ_Offset scanPreviousGOP(const Scan& s, Scan& out);
    // The estimate without growth handling and lock.
    // back: how many frames before frame the interpolated position aims.
    QKZ_Offset estimateLocation(int frame, int back = 8);
    // Where a lookup of frame starts: the GOP known to hold it, the one after a known GOP that
    // ends shortly before it, a position interpolated between the two known GOPs around it,
    // else the estimate.
    QKZ_Offset startLocation(int frame);
    // Probes the time stamps of packets between the two points known around frame (a GOP
    // starting at frame loF lies at loP; hiF at hiP), a few kilobytes each, instead of reading
    // GOPs. hiGOP: a GOP starts at hiF too (else hiF, hiP is the end of the file). Answers the
    // GOP header most likely frame's; null when the probes cannot tell, and then from is a
    // position from which the first GOP header on most likely is.
    QKZ_Offset homeIn(int frame, double loF, int64_t loP, double hiF, int64_t hiP, bool hiGOP, int64_t& from);
    // homeIn's search and its steps: probeAt reads the stamped packet before q (aiming at
    // decode time aim) and learns from its picture; probeBeforeStart reads on from a packet
    // among the last pictures before the start to the GOP header. Both answer false when the
    // search ends (h.found set when it found the GOP header).
    struct Homing;
    bool probeAt(Homing& h, int64_t q, double aim);
    bool probeBeforeStart(Homing& h, int64_t packet, double d, int gop);
    // The first frame of the GOP of the picture the packet's stamp belongs to (the stream was
    // just positioned on the packet, at file offset packet; its PTS is frames frame periods
    // after the first), from that picture's temporal_reference; -1 when the packet's first
    // bytes hold no picture header. startsHere: a GOP header comes before that picture in the
    // packet.
    int probeGOP(int64_t packet, double frames, bool& startsHere);
    // The next GOP header, when it comes before more than the given number of further picture
    // headers; else null. Reads on from where the stream stands.
    QKZ_Offset gopWithin(int pictures);
    void grow();
    void adopt(const Scan& s);
    // A check failed in a lookup: writes the index file, pushes the record, turns broken.
    void fail(const std::string& detail);
    void pushBroken();
    bool readSequenceAt(const QKZ_Offset& at);
    bool readGOPAt(const QKZ_Offset& at, QKZ_GOP& gop);
    // The opening probe; empty when it passes, else the detail.
    std::string probe();
    // The GOP of frame. whole: the answer is currentGOP, read to its end; otherwise the GOP
    // may have been read only up to frame's picture, and the answer is partialGOP (with
    // partialPictures) in that case.
    const QKZ_GOP* locate(int frame, bool whole);
    // The steps of locate's walk. walkChecksPass: the GOP just read passes its own checks and
    // those against the GOP read before it (else fail was called). walkOn (the frame lies after
    // the GOP, or it held no picture) and walkBack (the frame lies before it): true when the
    // walk goes on at w.l; false when it ends, with answer (null when a record was pushed).
    // farAhead and farBehind: a GOP header re-estimated near the frame when it lies many GOPs
    // away; null when the estimate brings the walk no closer.
    struct Walk;
    bool walkChecksPass(const Walk& w, int frame, bool filled, bool lastStep);
    bool walkOn(Walk& w, int frame, bool filled, const QKZ_GOP*& answer);
    bool walkBack(Walk& w, int frame, const QKZ_GOP*& answer);
    QKZ_Offset farAhead(const Walk& w, int frame, const QKZ_Offset& single);
    QKZ_Offset farBehind(const Walk& w, int frame);
    // The walk cannot place frame: the GOP read before, when it failed a check, is the cause
    // (fail); else the record that the file may be corrupted.
    void cannotLocate(const Walk& w, int frame);

    QKZ_Sequence sequence0;
    QKZ_GOP currentGOP;
    double bytesPerFrame = 0.0;
    double estimatedFrames = 0.0;
    uint64_t seq0Position = 0;
    uint64_t knownSize = 0;
    QKZ_FileSizeRecord* sizeInfo = nullptr;
    QKZ_FrameOffsetCache frameOffsets;

    QKZ_MPEGPropertiesHndle props;
    std::string mpegName;
    int sizeFd = -1;
    // The video stream's file filler (null for another filler): the probes set how its jumps
    // read.
    QKZ_BufferFiller* fileFiller = nullptr;
    std::vector<std::pair<int, QKZ_Offset>> currentPictures;
    // Every GOP read that passed the checks, by first frame: where lookups start. Bounded;
    // full, it keeps what it holds.
    // A GOP read whole (its next header known) also keeps its header and picture locations,
    // while their count stays within kMaxKeptPictures: a later lookup in it answers without
    // reading the file again.
    // A GOP read only up to a picture keeps what was read (partial): it answers picture lookups
    // among those pictures, and a later whole read replaces it.
    struct KnownGOP {
        QKZ_Offset at;
        int last = -1;
        QKZ_Offset next;  // the next GOP header; null when unknown
        std::unique_ptr<QKZ_GOP> header;
        std::vector<std::pair<int, QKZ_Offset>> pictures;
        bool partial = false;
    };
    static constexpr size_t kMaxKnown = size_t(1) << 16;
    static constexpr size_t kMaxKeptPictures = size_t(1) << 18;
    std::map<int, KnownGOP> known;
    size_t keptPictures = 0;
    // Answers from a GOP kept whole (into currentGOP); false when none holds f.
    bool answerFromKept(int f);
    // A picture lookup answered from a GOP kept whole or in part (into partialGOP when in
    // part); null when none holds f's picture.
    const QKZ_GOP* pictureFromKept(int f);
    // The answer of a lookup that read its GOP only up to the picture.
    QKZ_GOP partialGOP;
    std::vector<std::pair<int, QKZ_Offset>> partialPictures;
    bool broken = false;
    int gopReads = 0;
    // The most common length (frames) of the GOPs read whole or measured by the probes of a
    // lookup (a probed picture's GOP and the GOP header read on to from it).
    int gopLength = 0;
    std::map<int, int> gopLengths;  // how many GOPs had each length
    void learnGOPLength(int length);
    // Packets the lookups probed: decode time (frames) to file offset, bounds for later
    // lookups. Bounded; full, it keeps what it holds.
    static constexpr size_t kMaxStampPoints = size_t(1) << 16;
    std::map<double, int64_t> stampPoints;
    // Decode time of a GOP's first coded picture less the GOP's first frame (in frames), as the
    // last GOP read gave it: where by decode time the GOP of a given first frame starts.
    double decodeLead = 0.0;
    std::string brokenMessage;
    std::string brokenDetail;
};

// The MP3 segment source: the Layer III frames of one or more pasted ranges of files, one output
// frame per fill, with the bit reservoir rebuilt. Frames are never decoded: each frame's main
// data is taken out of the input's reservoir (side information and main_data_begin), and the
// frames are written again with a new main_data_begin, their main data moved forward into the
// free space of earlier output frames. Zero bytes pad the reservoir where it would exceed
// main_data_begin's limit (511 bytes, 255 for the lower sampling frequencies). A frame whose
// main data cannot be placed, or is not all in the input (damage, the start of a range read
// without its reservoir, a frame cut short by the end of the file), comes out silent: its side
// information states no main data.
//
// Ranges: every range's audio parameters equal the first's (bit rate of the first frame
// included). A range counts its IN and OUT from its file's first GOP time code when the file
// has pictures with a known code, else from 0, at the source's frame rate (a record of kind 1
// when one was given, else the first range's picture rate, else 29.97), from the file's first
// time stamp. It delivers the frames whose input stamp is not earlier than IN - 50 ticks and
// whose end (stamp + `unitTicksInt`) is not later than OUT - 50. Frame k of an elementary
// stream is stamped first stamp + floor(k x samples x 90000 / frequency); frames of systems
// streams take their packets' stamps as in the MPEG audio source. Output stamps: range j's
// frames at outputOffset_j + (input stamp - IN_j), outputOffset_0 the first range's IN, each
// next one grown by OUT - IN of the range before.
//
// Joints and lost frames: within a range the frames lie on one line from its first frame, as
// the pictures do. The frames after a joint of a recording joined by cat (stamped on the
// pictures' count, AudioSegmentSrc.h) that start more than half a frame before the line's end are
// left out, and no frame after a joint takes main data from before it (it comes out silent);
// silent frames go before a frame stamped more than half a frame after the line's end (the
// sound after a joint starting late, or frames lost with damage), so the sound after keeps its
// place.
//
// Output frames: each as long as its header says, bits 3 and 2 of the fourth header byte
// cleared, a new CRC word where the header asks for one, the first frame of the source with
// main_data_begin 0. The output's reservoir starts empty where the source's did not (the first
// frame, the first after a joint or damage): a frame whose main data then does not fit what the
// output has before it and its own space is coded at a higher bit rate of its table rather than
// silent, one whose longer frame also gives back the reservoir the source had after it, so that
// the frames of a range find the room they had in their source and decode to the same samples.
//
// Records (class "MP3SegmentSrc"): pasteCut: "Can't perform cut on file X, it does not contain
// valid audio data" and "Can't paste together MP3 with different audio characteristics:..."
// (the range is not added); getNextEDLEntry: "Failed to find Src IN position in file X while
// search for audio." (and "FAil1" on standard error; the source ends there).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "decode/mpeg/audio/AudioFrame.h"
#include "decode/mpeg/audio/AudioLayerIII.h"
#include "edit/audio/AudioSegmentSrc.h"
#include "kernel/FileUtil.h"

// One pasted range.
struct QKZ_MP3EntryRecord {
    std::string fileName;  // as given
    std::string openName;  // the first name the file-name factory yields for it
    TimeCode in, out;
    int64_t inPTS = 0;   // IN and OUT in the file's time line (90 kHz ticks, unfolded)
    int64_t outPTS = 0;
    int64_t filePTS = 0;      // the file's first stamp (pictures when there are any)
    TimeCode origin;          // the file's first GOP time code; 00:00:00:00 without pictures
    float videoRate = 0.0f;   // the file's picture rate; 0 without pictures
    int framesRead = 0;       // frames read from the range, look-back included
};

class QKZ_MP3SegmentSrc : public QKZ_AudioSegmentSrc {
public:
    // The read-ahead frames kept at least.
    static constexpr int kMinSlots = 15;
    // Ring of the input's main-data regions, addressed by absolute byte count: it keeps more
    // than the largest main-data space plus the reservoir's reach.
    static constexpr int kRingSize = 8192;
    // Every this many frames of an elementary stream, the walk notes where the frame starts.
    static constexpr int kWalkStep = 256;

    // Without a range: the caller pastes them.
    QKZ_MP3SegmentSrc();
    // One range; a rate of 0 or more converts time codes at that rate (drop frame where the
    // rate has it), a negative one at the first range's picture rate.
    QKZ_MP3SegmentSrc(const std::string& fileName, const TimeCode& in, const TimeCode& out, float frameRate);
    ~QKZ_MP3SegmentSrc() override;

    // Appends a range; on failure pushes a record and appends nothing. False then.
    bool pasteCut(const std::string& fileName, const TimeCode& in, const TimeCode& out);
    // First warm-up: the ranges' stamps and the source's IN and OUT; every warm-up: back to the
    // first range, empty reservoir, the first range opened and read up to its first frame.
    // False without ranges, or when the first range cannot be positioned (record pushed).
    bool warmUp() override;
    bool fill() override;
    // A dropped first frame of the output (or of a chain started again) takes back what its
    // fill placed of the frames after it: the next frame starts the output's reservoir again,
    // as the first would have. A frame dropped later (none of the editor's rules drops one)
    // leaves the frames after it as they were placed.
    void dropUnit() override;
    // Closes the current range's stream; the next fill starts again at the first range.
    void release() override;
    // The range streams are the source's own business: 0 and the empty name.
    int64_t inputPosition() override { return 0; }
    const std::string& getFileName() override { return QKZ_SegmentSrc::getFileName(); }

    // The slot of input frame n (frames numbered in reading order over all ranges), reading on
    // as needed; null at the end of the list, or (with a record) when frame n was passed.
    QKZ_MP3FrameSlot* getAudioFrame(int n);
    // Reads the next input frame into its slot; null at the end of the list.
    QKZ_MP3FrameSlot* readNextFrame();
    // Starts the next range and returns the slot of its first frame; null when the list is
    // exhausted (or the range cannot be positioned, with a record).
    QKZ_MP3FrameSlot* getNextEDLEntry();
    // Input and output stamps of the frame at the cursor of the current range.
    void timeFrame(QKZ_MP3FrameSlot& slot, QKZ_MP3EntryRecord& entry);
    // Whether a frame's main data fits its own space with r free bytes before it.
    bool fitsReservoir(const QKZ_MP3FrameSlot& slot, int r) const;
    // IN and OUT take the drop-frame flag of a file's first GOP time code.
    static void matchDropFrame(const TimeCode& origin, TimeCode& in, TimeCode& out);
    // Opens the range's stream and positions it `reservoirSpan` frames before IN. False when
    // the range cannot be positioned (record pushed).
    bool openEntryStreams(QKZ_MP3EntryRecord& entry);

    // Pasted ranges as one line (the editor's MP3-only edit): a range ends where the output
    // comes nearest the sum of the ranges so far (within half a frame, its last frame starting
    // before OUT), rather than with its last frame that ends before OUT, so that the frames
    // cut at each join do not add up; output stamps then run on without gaps. Off by default.
    bool continuousRanges = false;

    QKZ_AudioParams firstParams;  // every range must match these
    std::vector<QKZ_MP3EntryRecord> entries;
    size_t entryCursor = 0;       // entries[entryCursor - 1] is the current range
    int readFrameCounter = -1;    // the last input frame read
    int outputFrameIndex = 0;     // the next frame to write
    int reservoirBytes = 0;       // free bytes before the next frame to be placed
    int maxMainDataBegin = 511;
    int zeroBytesOwed = 0;
    int reservoirSpan = 1;        // frames read before IN (the reservoir's reach at the smallest frame)
    int64_t outputOffset = 0;     // output time of the current range's IN
    int slotCount = kMinSlots;

protected:
    bool frameStartsHere() override;

private:
    // Reads the frame at the range's cursor into the slot: header, side information, its
    // main-data region into the ring, and (extract) its main data. False at the end of the
    // range's input.
    bool readFrame(QKZ_MP3FrameSlot& slot);
    // The next frame of the current range by the base's search and clocks.
    QKZ_Offset nextInputFrame();
    // The next frame of the current range on the range's own line of frames: a frame read
    // whose stamp lies more than half a frame after the line's end (frames lost inside a
    // piece, or the sound after a joint starting late) has silent frames put before it, as
    // many as its place needs, so that the sound after keeps its place; frames after a joint
    // that start more than half a frame before the line's end (the piece before ran on past its
    // pictures) are left out. Whole frames only: the reservoir is rebuilt around them, and a
    // frame after a joint never takes main data from the piece before it. A stamp more than
    // kMaxAlignTicks off the line is taken as it is. False at the end of the range's input.
    bool alignedFrame(QKZ_MP3FrameSlot& slot);
    // A silent frame of `form`'s header at the line's end.
    void silentSlotAtLine(QKZ_MP3FrameSlot& slot, const QKZ_MP3FrameSlot& form);
    // The frame read in `from`, not yet placed, moved to `to`.
    static void moveSlot(QKZ_MP3FrameSlot& from, QKZ_MP3FrameSlot& to);
    // Whether the frame just read is the last of its piece and the next piece's first, after the
    // joint, would start more than half a frame before the line's end after it: then this one
    // goes, and the next piece keeps its start.
    bool overrunsJointAhead();
    static constexpr int64_t kMaxAlignTicks = 10 * 90000;
    // The main data of a frame whose region starts at ring byte `regionStart`.
    void extractMainData(QKZ_MP3FrameSlot& slot, int64_t regionStart);
    // Whether the frame in `slot`, to be output frame k, lies past the current range's end.
    bool pastRangeEnd(const QKZ_MP3FrameSlot& slot, int k) const;
    // The output stamp of output frame k in a source of continuous ranges.
    void placeContinuous(QKZ_MP3FrameSlot& slot, int k) const;
    // How much earlier a range's first frame and later its last frame's end may lie than its IN
    // and OUT: a frame, for one range whose caller chooses the frames at both ends
    // (setSpanSlack); 0 otherwise.
    int64_t rangeSlack() const { return spanSlack && !continuousRanges && entries.size() == 1 ? unitTicksInt : 0; }
    // The range's stamps at the source's rate.
    void timeEntry(QKZ_MP3EntryRecord& entry) const;
    // A single range placed on its source's own stamps (placeOnStamps, with a byte to search
    // from), as the editor places the sound of pictures navigated by an index of their GOPs: IN
    // and OUT become the placement's, and the range's first frames are searched from that byte
    // instead of by time (searchPlaced). The stamps of a recording joined by cat start again
    // in every piece, where a search by time can land in another piece.
    void takePlacement();
    bool searchPlaced = false;
    // Positions an elementary stream at frame k by walking frame headers (and the walk table).
    bool walkTo(int64_t k);
    int mainDataSpace(const QKZ_MpaFrame& f) const;

    // The frames the fill that starts a chain (its own frame placed with nothing before it)
    // placed after its own, as they were before, for dropUnit.
    struct SlotState {
        int32_t frameNumber = -1;
        bool silent = false;
        int32_t mainDataLength = 0;
        int32_t frameLength = 0;
        uint16_t headerBits = 0;
        int32_t mainDataBegin = 0;
    };
    std::vector<SlotState> placedInChainFill;
    bool lastFillStartedChain = false;

    std::unique_ptr<QKZ_MP3FrameSlot[]> frameSlots;
    // The range's line: the input stamp the next frame delivered should have (below 0 before
    // the range's first); a frame read kept back while silent frames go before it.
    double rangeLine = -1.0;
    bool afterJoint = false;  // frames after a joint are still judged for overlap
    std::unique_ptr<QKZ_MP3FrameSlot> heldSlot;
    bool slotHeld = false;
    int64_t silentSlotsOwed = 0;
    QKZ_MP3EntryRecord* current = nullptr;
    bool timed = false;           // the ranges' stamps are computed
    int firstId = 1;
    int firstSamplingCode = 0;
    int maxFrameBytes = 0;
    // Input clock of the current range (the base's nextFrame keeps it in unitPTS/unitDTS).
    int64_t inputPTS = 0;
    int64_t inputDTS = 0;
    // The ring.
    std::unique_ptr<uint8_t[]> ring;
    int64_t ringEnd = 0;    // bytes appended so far
    int64_t validFrom = 0;  // the first byte read since the range's seek (or since damage)
    // A file's state when it was looked at: a file that still has it is taken to be the same.
    // What pasteCut learned of a file, kept while the file keeps its stamp: more ranges of
    // it probe nothing.
    struct FileProbe {
        qkz::FileIdentity stamp;
        QKZ_AudioParams params;
        QKZ_MpaFrame first;
        int64_t filePTS = 0;
        TimeCode origin;
        float videoRate = 0.0f;
    };
    // Opens and reads what pasteCut needs of a file; false when it holds no usable Layer III.
    bool probeFile(const std::string& openName, FileProbe& probe);
    std::map<std::string, FileProbe> probes;
    // Where the frames of an elementary stream start as a walk of its headers from the start
    // finds them (each header confirmed by the one after it): every 256th frame, and the
    // furthest frame found so far.
    struct FileWalk {
        std::vector<int64_t> table;  // frame 256 i starts here
        int64_t lastIndex = -1;      // the furthest frame found, and where it starts
        int64_t lastPos = 0;
    };
    std::map<std::string, FileWalk> walkTable;
    // The frames read after a walk's seek extend that walk while they follow it exactly: each
    // frame where the one before ends, confirmed as the walk's search would confirm it. The
    // frame read: where it starts, its header and length.
    void followWalk(int64_t position, uint32_t header, int length);
    // Stops following, keeping the furthest frame found.
    void endWalkFollow();
    // The frame at walkPos, found, is one of the table's.
    void noteWalkEntry();
    FileWalk* walkFile = nullptr;  // the walk followed; null: none
    uint32_t walkReference = 0;    // the stream's reference header
    bool walkFound = false;        // the frame at walkPos is noted as found already
    int64_t walkIndex = 0;         // the last frame read, counted as the walk counts
    int64_t walkPos = 0;
    int walkLength = 0;
    int64_t foundIndex = -1;       // the last frame read that the walk finds
    int64_t foundPos = 0;
    int minFrameBytes = 1;         // the smallest frame the stream allows
    // The file the open stream reads, and its stamp then: a range of the same file reuses it.
    std::string streamName;
    qkz::FileIdentity streamStamp;
};

using QKZ_MP3SegSrcHndle = QKZ_TypedSegSrcHndle<QKZ_MP3SegmentSrc, QKZ_AudSegSrcHndle>;

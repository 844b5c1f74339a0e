// One coded MPEG-1/MPEG-2 video picture: its picture header, picture coding extension and user
// data, and (with the picture-data layer) one macroblock record per macroblock.
//
// Everything between the picture header and the first slice is kept as it was read: the coding
// extension is parsed, every other extension and every user-data block is kept byte for byte,
// and zero stuffing is remembered where it stood. A header read and written unchanged therefore
// gives the same bytes, except that chroma_420_type is derived again on writing. The `userData`
// field is the last user-data block; a caller that replaces it has the new block written where
// the old one stood.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "decode/mpeg/Layer.h"
#include "decode/mpeg/video/PictureData.h"
#include "decode/mpeg/video/UserData.h"
#include "kernel/BitStream.h"

class QKZ_Macroblock;
class QKZ_Sequence;
class QKZ_Slice;
class QKZ_YbrImage;

class QKZ_Picture : public QKZ_Location, public QKZ_Layer {
public:
    // Bits of the 14 coding flags of the picture coding extension.
    enum CodingFlag : uint16_t {
        kCompositeDisplayFlag = 1u << 0,
        kProgressiveFrame = 1u << 1,
        kChroma420Type = 1u << 2,
        kRepeatFirstField = 1u << 3,
        kAlternateScan = 1u << 4,
        kIntraVlcFormat = 1u << 5,
        kQScaleType = 1u << 6,
        kConcealmentMotionVectors = 1u << 7,
        kFramePredFrameDct = 1u << 8,
        kTopFieldFirst = 1u << 9,
    };
    static constexpr int kPictureStructureShift = 10;  // 2 bits
    static constexpr int kIntraDcPrecisionShift = 12;  // 2 bits

    // Where a piece of the header stood between the picture header and the first slice.
    struct HeaderBlock {
        enum Kind { CodingExtension, Raw, UserDataSlot };
        Kind kind = Raw;
        int strayBefore = 0;         // zero bytes written in front of the block
        std::vector<uint8_t> bytes;  // Raw: the block as read, its start code included
    };

    QKZ_Picture();
    // A copy of the header part: location, validity, user data, header fields, coded size,
    // sequence pointer, references, stuffing and macroblock counts. The copy has no image and
    // is not decoded. With copyMacroblocks and a source whose macroblocks were read, the copy
    // gets its own records and coefficient store with the same contents (macroblocksRead set).
    explicit QKZ_Picture(const QKZ_Picture& other, bool copyMacroblocks = false);
    QKZ_Picture& operator=(const QKZ_Picture&) = delete;
    ~QKZ_Picture() override;

    // Puts the header fields back to their initial values; the coded size, the user-data
    // buffer, the macroblocks and the images stay.
    void clear();

    // Reads the picture header, its extensions and user data up to the first other start code
    // (normally the first slice), which is put back. Returns the bytes from the start-code value
    // byte up to that start code.
    int read(QKZ_RdBS& bs) override;
    int deserialize(const std::string& hex) override;
    // Writes the header part: picture header, coding extension, kept blocks and stuffing, user
    // data. A writer that is not on a byte boundary is completed first (that byte counts).
    int write(QKZ_WtBS& bs) override;
    void serialize(std::string& out) override;
    // The bytes write produces from a byte boundary.
    int writtenSize() const;

    // Writes the header of a picture that repeats a reference with zero motion: `codingType`
    // QKZ_PICTURE_OWN_TYPE means the picture's own type, and I becomes P; a
    // `temporalReference` above 0 replaces the picture's own. The coding extension always describes a frame picture.
    int writeHeader(QKZ_WtBS& bs, int codingType, int temporalReference);

    // Derives the motion ranges from the f_codes (run after every change of the f_codes).
    void updateMotionRanges();
    // Stores the sequence and the coded size it implies (width rounded up to 16 pixels, height
    // per QKZ_Sequence::codedHeight).
    void setSequence(const QKZ_Sequence* seq);
    // The QKZ_ChromaFormat of the blocks per macroblock (6, 8, 12; anything else 4:2:0).
    int chromaFormatOfBlocks() const;

    // f_code[s][t] of the picture (s 0 forward, 1 backward; t 0 horizontal, 1 vertical).
    int fCode(int s, int t) const { return (f_codes >> (12 - 8 * s - 4 * t)) & 0xF; }
    int pictureStructure() const { return (codingFlags >> kPictureStructureShift) & 3; }
    int intraDcPrecision() const { return (codingFlags >> kIntraDcPrecisionShift) & 3; }
    bool hasFlag(CodingFlag flag) const { return (codingFlags & flag) != 0; }
    bool isProgressiveFrame() const { return hasFlag(kProgressiveFrame); }

    // The blocks kept between the picture header and the first slice, in stream order.
    const std::vector<HeaderBlock>& headerBlocks() const { return blocks_; }

    // Header fields (values after construction and clear).
    int temporal_reference = -1;
    int picture_coding_type = 0;  // a QKZ_PictureCodingType; other coded values are stored as 0
    int vbv_delay = 0;
    bool full_pel_forward_vector = false;
    uint8_t forward_f_code = 7;
    bool full_pel_backward_vector = false;
    uint8_t backward_f_code = 7;
    bool mpeg2 = false;  // a picture coding extension was read (or is to be written)
    uint16_t f_codes = 0xFFFF;
    uint16_t codingFlags = 0x0F02;
    int compositeDisplay = 0;  // the 20 bits after composite_display_flag
    QKZ_UserData userData{256};

    // Motion ranges, in the order of the f_codes: r_size = f_code - 1 and f = 1 << r_size.
    int r_size[4] = {};
    int f[4] = {};

    int codedWidth = 0;   // multiples of 16, set by the owner
    int codedHeight = 0;
    const QKZ_Sequence* sequence = nullptr;  // not owned

    int backwardRefNumber = 0;
    int forwardRefNumber = 0;
    bool refFlag = false;

    // Macroblock layout of the picture data (the records are in pictureData below).
    int macroblocksAcross = 0;
    int macroblocksDown = 0;
    int macroblockCount = 0;
    int blocksPerMacroblock = 0;

    bool macroblocksRead = false;
    // Zero bytes that write puts between the header's blocks (stray bytes included).
    int stuffingCount = 0;
    int headerBits = 0;  // the header part's size as read, in bits
    bool decoded = false;
    // Set by users that renumber the picture; cleared by clear and read, carried by copies.
    bool temporalReferenceChanged = false;

    // --- Picture data and decoding ---------------------------------------------------------
    // Reads the slices that follow the header (reading the header first when it is not valid)
    // into the macroblock records. The owner sets the sequence and coded size first. Returns 0
    // (a damaged picture leaves one "Broken MPEG." warning), or -1 with an error when the
    // picture has no sequence or size or its records cannot be allocated.
    int readPictureData(QKZ_RdBS& bs);
    // Reads a slice header whose start-code value byte stands in front of the cursor.
    int readSliceHeader(QKZ_BSBufferReader& reader, QKZ_Slice& slice);
    // The record of a macroblock, or null when index is not below the macroblock count.
    QKZ_Macroblock* getMacroblock(int index);
    // Picture data in which every macroblock repeats its reference (type as writeHeader);
    // padded with zero bytes to minimumSize. Returns the bytes.
    int writeSkippedSlices(QKZ_WtBS& bs, int codingType, bool forward, bool backward, int minimumSize);
    // Records the references (display numbers) and the flag; pushes "Broken MPEG." and sets
    // the forward reference to -1 when they contradict the picture's own number.
    void setRefPic(int previous, int next, bool flag);
    // Lends the picture an image of its coded size (null forgets a lent one); it becomes
    // the decoded picture.
    void setYbrImage(QKZ_YbrImage* image);
    // Reconstruct the macroblocks into the picture's image (made when missing or mismatched)
    // and return it; null for a field picture or an image that could not be had.
    QKZ_YbrImage* decodeI();
    QKZ_YbrImage* decodeP(const QKZ_YbrImage* forward);
    QKZ_YbrImage* decodeB(const QKZ_YbrImage* forward, const QKZ_YbrImage* backward);
    // readPictureData followed by the decode of the picture's coding type (decodeI, decodeP
    // with forward, decodeB with both; a picture of another type is only read and gives
    // null), with each macroblock reconstructed as soon as the slices have made its record
    // final. Records, pixels, warnings and errors are those of the two calls in turn; null
    // where either would fail (the picture data is read whenever readPictureData would).
    QKZ_YbrImage* readAndDecode(QKZ_RdBS& bs, const QKZ_YbrImage* forward, const QKZ_YbrImage* backward);
    // readAndDecode for callers that want the image alone: the macroblock records go to a
    // small ring of the calling thread and their coefficients to one macroblock's store
    // (QKZ_PictureData::readSlicesAndDraw) instead of the picture, so the picture keeps no
    // records (macroblocksRead false afterwards) and the same pixels, warnings and errors come
    // at far less memory traffic. When the picture data turn out damaged (a slice fails, goes
    // back over macroblocks already drawn or leaves a gap) it returns null with damaged set,
    // and the caller, having dropped what the call pushed, reads the picture again from its
    // start with readAndDecode. Pictures this path does not draw (field pictures, other types)
    // go to readAndDecode directly.
    QKZ_YbrImage* readAndDraw(QKZ_RdBS& bs, const QKZ_YbrImage* forward, const QKZ_YbrImage* backward, bool& damaged);
    // The picture's parameters as parsing and reconstruction read them.
    void fillCoding(QKZ_PictureCoding& coding) const;

    // --- Re-quantisation and rewriting (PictureWrite.cpp) -----------------------------------
    // Writes the whole picture (header, user data once, slices) from its macroblock records
    // with a quantiser per macroblock chosen to come near targetSize bytes. rateState is the
    // virtual-buffer fullness carried from picture to picture (bits); meanQuantiser receives
    // the mean reference quantiser. activity (one value per macroblock) may be null. A
    // chromaFormat other than -1 and the picture's own converts the chroma blocks.
    // stuffingMode 0 always pads, 1 pads when the picture fell short, others never. Returns
    // the bytes written, or -1 with a record.
    int write(QKZ_WtBS& bs, int temporalReference, int targetSize, double& rateState, double& meanQuantiser,
              const double* activity, int chromaFormat, int stuffingMode);
    // The rate controller for macroblock index of count: quantiser_scale_code 1..31.
    int chooseQuantiser(int index, double rateState, double written, double budget, const double* activity, int count,
                        double bitRate, float frameRate, double& newState, double& referenceQuantiser);
    // Normalised activity of every macroblock of image into activity; returns the mean raw one.
    static double computeActivity(const QKZ_YbrImage* image, bool progressive, double* activity);
    // Codes image as an intra picture of the given chroma format (-1: the picture's own).
    int encodeIImage(int temporalReference, const QKZ_YbrImage* source, int chromaFormat, const QKZ_Sequence* seq);
    int writeAsIPicture(QKZ_WtBS& bs, int temporalReference, int targetSize, double& rateState, double& meanQuantiser,
                        const QKZ_YbrImage* source, int chromaFormat, int stuffingMode);
    int writeAsBPicture(QKZ_WtBS& bs, int temporalReference, int targetSize, double& rateState, double& meanQuantiser,
                        const QKZ_YbrImage* forward, const QKZ_YbrImage* backward, int chromaFormat, int stuffingMode);
    int writePictureWithNewRef(QKZ_WtBS& bs, int codingType, int temporalReference, int targetSize, double& rateState,
                               double& meanQuantiser, const QKZ_YbrImage* forward, bool forwardChanged,
                               const QKZ_YbrImage* backward, bool backwardChanged, int chromaFormat, int stuffingMode);

    QKZ_YbrImage* image = nullptr;      // the decoded picture or a source to code
    std::unique_ptr<QKZ_YbrImage> ownedImage;  // image when the picture made it (not lent)
    std::unique_ptr<QKZ_YbrImage> workImage;  // scratch for predictions when re-coding
    QKZ_PictureData pictureData;        // macroblock records and their coefficient store

private:
    int writeCodingExtension(QKZ_WtBS& bs, uint16_t flags) const;
    uint16_t flagsForWriting() const;
    int strayInFront() const;
    void dropImage();
    QKZ_YbrImage* decodeAs(int type, const QKZ_YbrImage* forward, const QKZ_YbrImage* backward,
                           const char* operation);
    // The checks and the image of decodeAs: the image to reconstruct into, or null with a
    // record; references that do not match become null (with a record).
    QKZ_YbrImage* imageFor(const QKZ_YbrImage*& forward, const QKZ_YbrImage*& backward, const char* operation);
    // The first half of readPictureData: 0 when the records are ready for the slices.
    int prepareData(QKZ_RdBS& bs);

    // Rewriting helpers (PictureWrite.cpp).
    bool refuseFieldPicture(const char* operation) const;
    void setFCodes(uint16_t codes);
    bool ensureWorkImage();
    void recodeIntra(QKZ_Macroblock& mb);
    void recodePredicted(QKZ_Macroblock& mb, const QKZ_YbrImage* forward, const QKZ_YbrImage* backward);

    std::vector<HeaderBlock> blocks_;
};

// The file picture sources: numbered pictures read from a source file. QKZ_MPEGYbrImgSrc
// decodes the video of an MPEG file through a navigator and the frame decoder;
// QKZ_ImageYbrImgSrc reads still-image files, one a picture, from a name or a numbered
// pattern, holding the last picture when asked for more frames than there are files.
// createFileYbrImgSrc chooses between them by trying to open the file as MPEG video.
//
// Both substitute a picture they cannot make (an undecodable frame, an unreadable still) with
// a neighbour, so that a consumer gets a picture for every index: the records of the failure
// are removed and one warning per substituted picture is pushed instead. Above maxFailures
// substitutions getImage gives up (null, records kept).
#pragma once

#include <climits>
#include <memory>
#include <string>
#include <vector>

#include "decode/image/ImgFileReader.h"
#include "decode/mpeg/navigate/NavigatorHndle.h"
#include "decode/mpeg/video/VidInfo.h"
#include "edit/sources/YbrImgSrc.h"
#include "kernel/FileUtil.h"
#include "kernel/TimeCode.h"

class QKZ_VidRdBS;
class QKZ_VidBSDecoder;

class QKZ_FileYbrImgSrc : public QKZ_YbrImgSrc {
public:
    // Adds file names (image sources only).
    virtual void addFilePattern(const std::string& pattern) = 0;
    // Pictures taken from a list of stream frames (MPEG sources only). count < 1 or a null
    // list does nothing.
    virtual void setFrameList(int count, const int* frames) = 0;
    // Pictures first..last (frame numbers, inclusive); see the concrete sources for last < 1.
    virtual void setFrameRange(int first, int last) = 0;
    // Pictures of the time range in..out (out exclusive). 0 on success, -1 with a record.
    virtual int setSrcClip(const TimeCode& in, const TimeCode& out, const QKZ_TCFrameRate* rate) = 0;
    virtual bool isProgressive() = 0;
    virtual void setMaxFailures(int count) { maxFailures = count; }
    virtual int getMaxFailures() { return maxFailures; }
    virtual bool isMPEG() = 0;
    // Requested chroma format and size of the pictures (image sources only).
    virtual void setChromaFormat(const int& format) = 0;
    virtual void setSize(int width, int height) = 0;

    bool isNewImage() override { return newImage; }
    // Substitutions so far (never reset).
    int getFailures() const { return failures; }

protected:
    int failures = 0;
    int maxFailures = INT_MAX;
    bool newImage = true;
};

class QKZ_ImageYbrImgSrc : public QKZ_FileYbrImgSrc {
public:
    // Reads the first file of the name (a plain name, a wildcard or "pattern,first,last").
    // No reader for it: "Can't find reader to read in image file <name>"; sizes stay 0 and
    // getImage answers null.
    explicit QKZ_ImageYbrImgSrc(const std::string& name);

    int getWidth() override;
    int getHeight() override;
    int getPaddedWidth() override;
    int getPaddedHeight() override;
    int getChromaWidth() override;
    int getChromaHeight() override;
    int getChromaFormat() override;
    // The picture of file i; at or past the last name the last file's picture (held still).
    // Owned by the reader; valid until the next getImage or setter call.
    QKZ_YbrImage* getImage(int i) override;

    void addFilePattern(const std::string& pattern) override;
    void setFrameList(int, const int*) override {}
    // last < 1: nothing; else last - first + 1 pictures, no longer following the names.
    void setFrameRange(int first, int last) override;
    // Needs an explicit rate (kind 1): "Must provide a TimeCode Conversion frame rate to Image
    // source." otherwise, count unchanged.
    int setSrcClip(const TimeCode& in, const TimeCode& out, const QKZ_TCFrameRate* rate) override;
    bool isProgressive() override { return true; }
    bool isMPEG() override { return false; }
    void setChromaFormat(const int& format) override;
    void setSize(int width, int height) override;

private:
    bool load();
    void takeSizes(const QKZ_YbrImage& picture);
    void prepareReader();
    // Reads name with the current reader: the picture, or null when it gave none or pushed.
    QKZ_YbrImage* readClean(const std::string& name);
    void warnSubstitute(const std::string& name);

    bool loaded = false;
    int lastIndex = -1;
    QKZ_FilenameFactory names;
    ImgFileReaderHndle reader;
    QKZ_YbrImage* lastPicture = nullptr;  // owned by the reader
    int requestedChromaFormat = 1;
    int requestedWidth = -1;
    int requestedHeight = -1;
    bool frameCountFixed = false;
    std::string currentName;
};

class QKZ_MPEGYbrImgSrc : public QKZ_FileYbrImgSrc {
public:
    // Opens the file's default video stream. A file that does not open leaves its records;
    // sizes stay 0 and getImage answers null.
    explicit QKZ_MPEGYbrImgSrc(const std::string& name);
    ~QKZ_MPEGYbrImgSrc() override;

    int getWidth() override;
    int getHeight() override;
    int getPaddedWidth() override;
    int getPaddedHeight() override;
    int getChromaWidth() override;
    int getChromaHeight() override;
    int getChromaFormat() override;
    // The decoded picture of picture i, owned by the decoder's pool; valid until the next
    // getImage on this source. Consecutive requests decode forward; others seek.
    QKZ_YbrImage* getImage(int i) override;

    // Pushes "MPEGYbrImgSrc::addFilePattern() not implemented".
    void addFilePattern(const std::string& pattern) override;
    void setFrameList(int count, const int* frames) override;
    // last < 1 means the stream's last frame; a reversed range has 0 pictures.
    void setFrameRange(int first, int last) override;
    // first = in - the first GOP's time code, end = out - it, at the explicit rate of the
    // record (kind 1) or the stream's rate. -1 when the file is not open.
    int setSrcClip(const TimeCode& in, const TimeCode& out, const QKZ_TCFrameRate* rate) override;
    bool isProgressive() override;
    bool isMPEG() override { return true; }
    void setChromaFormat(const int&) override {}
    void setSize(int, int) override {}

    // The stream frame of picture i; -1 outside 0 .. getNumFrames() - 1.
    int frameOf(int i) const;
    // The decoder (null until initialised); tests read its work counters.
    QKZ_VidBSDecoder* getDecoder() const { return decoder.get(); }
    const QKZ_VidInfo& getInfo() const { return info; }

private:
    bool initialise();

    int first = 0;
    int end = -1;
    int lastDecoded = -2;
    int lastGood = -1;
    int mode = 0;
    std::vector<int> frameList;
    bool initialised = false;
    std::unique_ptr<QKZ_VidRdBS> bitStream;
    QKZ_VidInfo info;
    bool progressive = true;
    QKZ_NavigatorHndle navigator;
    std::unique_ptr<QKZ_VidBSDecoder> decoder;
};

class QKZ_FileYbrImgSrcHndle : public QKZ_YbrImgSrcHndle {
public:
    QKZ_FileYbrImgSrcHndle() = default;
    explicit QKZ_FileYbrImgSrcHndle(QKZ_FileYbrImgSrc* source) : QKZ_YbrImgSrcHndle(source) {}
    QKZ_FileYbrImgSrc* fileSrc() const { return static_cast<QKZ_FileYbrImgSrc*>(src()); }
};

class QKZ_ImageYbrImgSrcHndle : public QKZ_FileYbrImgSrcHndle {
public:
    QKZ_ImageYbrImgSrcHndle() = default;
    explicit QKZ_ImageYbrImgSrcHndle(QKZ_ImageYbrImgSrc* source) : QKZ_FileYbrImgSrcHndle(source) {}
    QKZ_ImageYbrImgSrc* imageSrc() const { return static_cast<QKZ_ImageYbrImgSrc*>(src()); }
};

class QKZ_MPEGYbrImgSrcHndle : public QKZ_FileYbrImgSrcHndle {
public:
    QKZ_MPEGYbrImgSrcHndle() = default;
    explicit QKZ_MPEGYbrImgSrcHndle(QKZ_MPEGYbrImgSrc* source) : QKZ_FileYbrImgSrcHndle(source) {}
    QKZ_MPEGYbrImgSrc* mpegSrc() const { return static_cast<QKZ_MPEGYbrImgSrc*>(src()); }
};

// An MPEG source when the name's first file opens as MPEG video (the probe's records are
// removed), else an image source. Both receive the name as given.
QKZ_FileYbrImgSrcHndle createFileYbrImgSrc(const std::string& name, int first, int last);
// A new image source of the name after setFrameRange(first, last).
QKZ_ImageYbrImgSrcHndle createImageYbrImgSrc(const std::string& name, int first, int last);
// The overlay picture of a transition: an image source of the name whose pictures come in
// 4:4:4; the empty handle when its first picture cannot be read.
QKZ_ImageYbrImgSrcHndle createOverlayYbrImgSrc(const std::string& name);
// A new MPEG source of the name after setFrameRange(first, last).
QKZ_MPEGYbrImgSrcHndle createMPEGYbrImgSrc(const std::string& name, int first, int last);

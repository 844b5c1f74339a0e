// The description of a written output: its name, size and time, mux rate, video parameters and
// time codes, and for a transport stream its program and the elementary streams with their PIDs
// and bit rates. The editor fills one MpegDescrImpl after each run; readers (the XML writer of
// transport-stream outputs, the front end) see it only through the abstract getters.
//
// Rates are bit/s, sizes bytes, times seconds since the epoch (UTC).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "decode/mpeg/video/VidInfo.h"
#include "kernel/TimeCode.h"

// One stream of the output's program.
class Component {
public:
    // The role of the program map table's own entry, of the stream that carries the PCR, and of
    // every other stream.
    static constexpr int32_t kRolePMT = -127;
    static constexpr int32_t kRolePCR = 0;
    static constexpr int32_t kRoleOther = 127;

    virtual ~Component() = default;
    // stream_type as the program map table gives it; 2 for the map's own entry.
    virtual int32_t getStreamType() const = 0;
    // kRolePMT, kRolePCR or kRoleOther.
    virtual int32_t getRole() const = 0;
    virtual int32_t getPID() const = 0;
    // Bits per second the PID carried, averaged over the video's duration.
    virtual int32_t getBitRate() const = 0;
};

class ComponentImpl : public Component {
public:
    ComponentImpl() = default;
    ComponentImpl(int32_t streamType, int32_t role, int32_t pid, int32_t bitRate)
        : streamType(streamType), role(role), pid(pid), bitRate(bitRate) {}

    int32_t getStreamType() const override { return streamType; }
    int32_t getRole() const override { return role; }
    int32_t getPID() const override { return pid; }
    int32_t getBitRate() const override { return bitRate; }

    int32_t streamType = 0;
    int32_t role = kRoleOther;
    int32_t pid = 0;
    int32_t bitRate = 0;
};

class MpegDescription {
public:
    virtual ~MpegDescription() = default;
    virtual int32_t getNumComponents() const = 0;
    // Component i, 0 <= i < getNumComponents(); null for any other index.
    virtual const Component* getComponent(int32_t i) const = 0;
    // Whether the transport stream carries Reed-Solomon parity behind its packets.
    virtual bool getRSFlag() const = 0;
    // transport_stream_id of the output's program association table; -1 without one.
    virtual int32_t getTransportStreamId() const = 0;
    virtual int32_t getMuxRate() const = 0;
    virtual int32_t getNumPictures() const = 0;
    virtual int32_t getHorizontalSize() const = 0;
    virtual int32_t getVerticalSize() const = 0;
    // Frames per second.
    virtual float getFrameRate() const = 0;
    // The drop-frame flag of the start time code.
    virtual bool isDropFrame() const = 0;
    // The time code of the first picture written.
    virtual const TimeCode& getStartTimeCode() const = 0;
    // Whether the output starts with a closed group of pictures.
    virtual bool isClosedGOP() const = 0;
    // The start time code plus the pictures written, counted at the frame rate with the start's
    // drop-frame flag (the start itself when the rate is 0).
    virtual TimeCode getEndTimeCode() const = 0;
    // PID that carries the PCR; -1 without one.
    virtual int32_t getPCRPID() const = 0;
    // Always 0, whatever program number the output carries.
    virtual int32_t getProgramNumber() const = 0;
    virtual int32_t getStreamRate() const = 0;
    // The output's final name (never a temporary name it was written under).
    virtual const std::string& getFileName() const = 0;
    // The output file's last modification; points to 0 until the file's status was read. The
    // pointer stays valid as long as the description.
    virtual const int64_t* getFileTime() const = 0;
    // The output file's size in bytes; 0 until its status was read, and when it could not be.
    virtual int64_t getFileSize() const = 0;
};

// The editor's description. The fields are set by whoever fills the description (the editor,
// or a test); the getters answer them.
class MpegDescrImpl : public MpegDescription {
public:
    MpegDescrImpl() = default;

    int32_t getNumComponents() const override { return int32_t(components.size()); }
    const Component* getComponent(int32_t i) const override;
    bool getRSFlag() const override { return rsFlag; }
    int32_t getTransportStreamId() const override { return transportStreamId; }
    int32_t getMuxRate() const override { return muxRate; }
    int32_t getNumPictures() const override { return numPictures; }
    int32_t getHorizontalSize() const override { return vidInfo.width; }
    int32_t getVerticalSize() const override { return vidInfo.height; }
    float getFrameRate() const override { return vidInfo.frameRate; }
    bool isDropFrame() const override { return vidInfo.gop0TimeCode.isDropFrame(); }
    const TimeCode& getStartTimeCode() const override { return vidInfo.gop0TimeCode; }
    bool isClosedGOP() const override { return closedGOP; }
    TimeCode getEndTimeCode() const override;
    int32_t getPCRPID() const override { return pcrPID; }
    int32_t getProgramNumber() const override { return 0; }
    int32_t getStreamRate() const override { return streamRate; }
    const std::string& getFileName() const override { return fileName; }
    const int64_t* getFileTime() const override { return &fileTime; }
    int64_t getFileSize() const override { return fileSize; }

    // Reads the status of the file named fileName: its size and modification time on success;
    // otherwise (no name, no such file, no access) fileSize becomes 0 and fileTime stays.
    // True when the status was read. Pushes nothing.
    bool readFileStatus();

    // The bit rate of `packets` packets of `packetSize` bytes spread over `numPictures` pictures
    // at `frameRate` frames a second: (int)(packets x packetSize x 8 / seconds), saturated to
    // int32. 0 when no picture was written or the rate is not positive (no duration to divide by).
    static int32_t averageBitRate(int64_t packets, int32_t packetSize, int32_t numPictures, float frameRate);

    // Appends {streamType, role, pid, bitRate}.
    void addComponent(int32_t streamType, int32_t role, int32_t pid, int32_t bitRate) {
        components.emplace_back(streamType, role, pid, bitRate);
    }

    bool rsFlag = false;
    int32_t transportStreamId = -1;
    int32_t muxRate = 0;
    int32_t numPictures = 0;
    // The output's video parameters; gop0TimeCode is the first picture's time code.
    QKZ_VidInfo vidInfo;
    bool closedGOP = true;
    int32_t pcrPID = -1;
    // Stored only: getProgramNumber answers 0.
    int32_t programNumber = 0;
    int32_t streamRate = 0;
    std::string fileName;
    int64_t fileTime = 0;
    int64_t fileSize = 0;
    std::vector<ComponentImpl> components;
};

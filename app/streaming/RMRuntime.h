// The RealMedia runtime: the objects behind the call surface of RMSdk.h, over the shared
// encoding layer (StreamEncoder). The session module (rm/RMSession.cpp) exports it; tests make a
// factory in-process over the recording form of the layer.
//
// What the runtime decides: the audiences are built in (the eight names of the format option,
// each with its own rates); the media profile's "outputWidth"/"outputHeight" give the encoded
// size, "audioMode" ("music": ac3, "voice": real_144 up to the fourth audience) the sound and
// "videoMode" the key-frame interval. Pins take 8 to 48 kHz interleaved s16 (sample format
// 0x408) in channel format 3 (stereo) or 4 (mono), and bottom-up BGR24 (colour format 0) or
// I420 (colour format 1, even sides) at a frame rate snapped to the nearest legal MPEG rate. StartEncoding opens the file and sends the
// started event before it returns; when every enabled pin has received its last sample (flag 4)
// the file is finished and the stopped event sent; StopEncoding abandons the file. Events arrive
// on the caller's thread.
#pragma once

#include <functional>
#include <memory>

#include "app/streaming/RMSdk.h"
#include "app/streaming/StreamEncoder.h"

using RMEncoderMaker = std::function<std::unique_ptr<StreamEncoder>()>;

// A new factory (one reference held by the caller); makeEncoder null: the FFmpeg form.
IRTAJobFactory* rmCreateRuntimeFactory(RMEncoderMaker makeEncoder);

// Checks the four-entry access path buffer ("DT_Plugins=...", "DT_Codecs=...", "DT_EncSDK=...",
// "DT_Common=...", each NUL-terminated, then a final NUL): kFail when an entry is missing or
// names a folder that does not exist.
RMResult rmCheckAccessPath(const char* buffer);

namespace qkz_rm {

// The built-in audiences, in the order of the format option's table.
struct AudienceRates {
    const char* name;
    int nominalKbps;
};
int audienceCount();
const AudienceRates& audienceAt(int index);

// What an audience and an audio mode give (rates in bit/s). sourceChannels: 1 or 2.
struct AudiencePlan {
    int videoBitRate = 0;
    // Highest picture rate the audience's line can carry (maxRateNum / maxRateDen frames per
    // second); 0: the source's own rate. Pictures above it are left out, not slowed.
    int64_t maxRateNum = 0;
    int64_t maxRateDen = 1;
    // Rate credit the encoder's buffer starts with, in milliseconds of the picture rate; 0: the
    // encoder's own start (three quarters of its two-second buffer).
    int startCreditMs = 0;
    qkz_stream::AudioCodec audioCodec = qkz_stream::AudioCodec::kAC3;
    int audioBitRate = 0;
    int audioChannels = 0;
    int audioSampleRate = 0;  // 0: derived from the input rate
};
AudiencePlan planFor(int audience, bool voice, int sourceChannels, int inputSampleRate);

}  // namespace qkz_rm

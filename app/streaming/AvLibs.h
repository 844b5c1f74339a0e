// The FFmpeg libraries under the streaming outputs, loaded when a streaming task first needs
// them: a run that streams nothing (every edit, dump and scene search) then starts without
// loading them and the hundred-odd libraries they bring, which cost a large part of a second
// at every start.
//
// AvCalls.h, included after the FFmpeg headers, routes the calls of a source file through the
// table loaded here.
#pragma once

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/audio_fifo.h>
#include <libavutil/channel_layout.h>
#include <libavutil/imgutils.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
#include <libswscale/swscale.h>
}

#include <string>

namespace qkz_av {

struct Calls {
#define QKZ_AV_FUNCTION(library, name) decltype(&::name) name = nullptr;
#include "app/streaming/AvFunctions.inc"
#undef QKZ_AV_FUNCTION
};

// Loads the libraries once (later calls answer at once, from any thread): the table, or null
// when a library or an entry point is missing, with the reason in why when given.
const Calls* load(std::string* why = nullptr);

// FFmpeg's own log lines: errors only, or, when `verbose`, all it prints by default. Loads the
// libraries first and does nothing when they cannot be loaded. The level belongs to the loaded
// library, so it holds for every module of the process that calls it.
void setLogLevel(bool verbose);

// The table: only after load() answered it.
const Calls& calls();

// Loads the table from libraries of the given file names (avutil, swresample, swscale, avcodec,
// avformat, in that order) into table, leaving load()'s alone: false with the reason when one
// is missing. For tests of the failure.
bool loadFrom(const char* const names[5], Calls& table, std::string& why);

}  // namespace qkz_av

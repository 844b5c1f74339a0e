// The start shared by the streaming tasks (".wmv", ".rm"): the list reshaped for output, the
// progress window opened with /verbose, and each entry listed on the log.
#pragma once

#include "decode/mpeg/video/VidInfo.h"
#include "edit/edl/EDL.h"

#include <functional>
#include <ostream>
#include <string>

namespace qkz_stream {

struct TaskStart {
    const char* caption;  // the progress window's caption
    bool verbose = false;
    bool inGiven = false;
    bool outGiven = false;
    std::ostream* log = nullptr;
    std::function<bool(const std::string& caption, int totalFrames)> openProgressWindow;
    std::function<void()> closeProgressWindow;
};

// A streaming output carries sound and pictures: false, with "Cannot make a <kind> file: the
// source has no audio." (or "no video") pushed, when the list has no sound or no pictures.
bool checkSourceStreams(QKZ_EDL& list, const char* kind);

// The display aspect ratio (width / height as shown) of pictures the record describes: MPEG-2
// codes 2, 3 and 4 name it, code 1 is square samples; MPEG-1 codes give the pel shape (height /
// width of a pel). 0 when the code names none.
double displayAspect(const QKZ_VidInfo& video);

// Within 10% of the coded shape a picture is shown as coded (a 352x288 source of square samples
// stays 4:3 in a 320x240 frame); beyond it the aspect is kept. True when `displayAspect` must be
// kept for a picture coded `width` x `height`.
bool aspectDiffers(double displayAspect, int width, int height);

// The largest size of `displayAspect` inside `width` x `height`, both sides multiples of 4 (the
// encoders' least block) and at least 16; unchanged when aspectDiffers is false.
void fitDisplayAspect(double displayAspect, int& width, int& height);

// Reshapes the list (record times, blank entries, contiguous cuts). With verbose, opens the
// window (what opening it pushed is dropped and the task goes on without it) and lists every
// entry's file and range on the log. True when the window is open.
bool startTask(QKZ_EDL& list, const TaskStart& start);

}  // namespace qkz_stream

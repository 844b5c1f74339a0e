// The audio navigators of the process, one for each file and audio stream: making one reads the
// file's first and last stamps, which every cut of a long list would otherwise do again.
#pragma once

#include "decode/mpeg/navigate/NavigatorHndle.h"

class QKZ_AudRdBS;

namespace qkz_audio {

// The navigator for the stream `stream` reads, as QKZ_AudNavHndle::create makes it: made for
// the first asker and lent to the next ones while the file stays as it was (the same file, size
// and time). A stream that does not read a file gets a navigator of its own each time. The
// empty handle, with the making's records on the error stack, when none can be made; a failure
// is not kept.
QKZ_AudNavHndle sharedAudioNavigator(QKZ_AudRdBS* stream);

}  // namespace qkz_audio

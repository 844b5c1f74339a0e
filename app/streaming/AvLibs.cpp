/*
 * Loads the five FFmpeg libraries at run time and fills a table of function pointers from them.
 * The first load() does the work and keeps the outcome for the whole process; calls() then hands
 * out the table without any check, so a successful load() must come first.
 */
#include "app/streaming/AvLibs.h"

#include <dlfcn.h>

#include <mutex>

namespace qkz_av {

namespace {

// The major version comes from the headers compiled against, so the library opened matches their
// declarations.
#define QKZ_AV_NAME(library, major) "lib" #library ".so." AV_STRINGIFY(major)
const char* const kLibraries[5] = {
    QKZ_AV_NAME(avutil, LIBAVUTIL_VERSION_MAJOR),         QKZ_AV_NAME(swresample, LIBSWRESAMPLE_VERSION_MAJOR),
    QKZ_AV_NAME(swscale, LIBSWSCALE_VERSION_MAJOR),       QKZ_AV_NAME(avcodec, LIBAVCODEC_VERSION_MAJOR),
    QKZ_AV_NAME(avformat, LIBAVFORMAT_VERSION_MAJOR)};
#undef QKZ_AV_NAME

// These values index both the names and the handles, so their order must stay that of kLibraries.
enum Library { avutil, swresample, swscale, avcodec, avformat };

Calls loaded;
bool loadedOk = false;
std::string loadError;

}  // namespace

bool loadFrom(const char* const names[5], Calls& table, std::string& why) {
    // The libraries stay loaded for the rest of the process, as if linked.
    void* handles[5] = {};
    for (int i = 0; i < 5; ++i) {
        // RTLD_NOW makes unresolved symbols fail here instead of at a later call; RTLD_LOCAL keeps
        // the library's symbols from serving other loaded objects.
        handles[i] = ::dlopen(names[i], RTLD_NOW | RTLD_LOCAL);
        if (!handles[i]) {
            const char* text = ::dlerror();
            why = std::string("cannot load ") + names[i] + (text ? std::string(": ") + text : std::string());
            return false;
        }
    }
    Calls made;
// Expanded once per entry of the included list; the first missing function ends loadFrom.
#define QKZ_AV_FUNCTION(library, name)                                                         \
    made.name = reinterpret_cast<decltype(made.name)>(::dlsym(handles[library], #name));         \
    if (!made.name) {                                                                          \
        why = std::string("cannot find ") + #name + " in " + names[library];                   \
        return false;                                                                          \
    }
#include "app/streaming/AvFunctions.inc"
#undef QKZ_AV_FUNCTION
    // Copied only when every function was found, so a failure leaves the caller's table as it was.
    table = made;
    return true;
}

const Calls* load(std::string* why) {
    static std::once_flag once;
    // A failed attempt is not repeated: later calls return null with the same stored reason.
    std::call_once(once, [] { loadedOk = loadFrom(kLibraries, loaded, loadError); });
    if (!loadedOk && why) *why = loadError;
    return loadedOk ? &loaded : nullptr;
}

void setLogLevel(bool verbose) {
    if (const Calls* table = load()) table->av_log_set_level(verbose ? AV_LOG_INFO : AV_LOG_ERROR);
}

const Calls& calls() { return loaded; }

}  // namespace qkz_av

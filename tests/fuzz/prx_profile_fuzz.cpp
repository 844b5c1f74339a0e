// Arbitrary bytes as a ".prx" profile file, read by the profile reader and loaded into a
// profile, which a writer then takes (nothing is encoded): either a refusal with a negative
// status or a profile within the limits.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "app/streaming/WMSdk.h"
#include "app/streaming/WmvProfile.h"
#include "app/streaming/WmvProfileTable.h"
#include "kernel/ErrorStack.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::string path = "prx_fuzz_" + std::to_string(::getpid()) + ".prx";
    if (FILE* f = std::fopen(path.c_str(), "wb")) {
        if (size) std::fwrite(data, 1, size, f);
        std::fclose(f);
    }
    {
        QKZ_WmvProfile profile(path);
        if (profile.isOk()) {
            const qkz_wm::ProfileData* d = wmProfileData(profile.getProfile());
            if (!d || !(d->hasVideo || d->hasAudio)) std::abort();
            if (d->hasVideo && (d->width < 0 || d->width > 4096 || d->width % 2 || d->height % 2 ||
                                (d->width == 0) != (d->height == 0) || d->videoBitRate < 8000))
                std::abort();
            if (d->hasAudio && (d->audioBitRate < 24000 || d->channels < 1 || d->channels > 2 || d->sampleRate < 8000 ||
                                d->sampleRate > 48000))
                std::abort();
            IWMWriter* writer = nullptr;
            if (WMCreateWriter(nullptr, &writer) < 0) std::abort();
            if (writer->SetProfile(profile.getProfile()) < 0) std::abort();
            uint32_t inputs = 0;
            writer->GetInputCount(&inputs);
            if (inputs != uint32_t(d->hasVideo) + uint32_t(d->hasAudio)) std::abort();
            writer->Release();
        } else if (profile.getStatus() > 0) {
            std::abort();
        }
    }
    qkzErrors().truncate(0);
    return 0;
}

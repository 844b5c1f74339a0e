#include "edit/audio/SharedAudioNavigator.h"

#include "decode/mpeg/audio/AC3RdBS.h"
#include "decode/mpeg/audio/AudRdBS.h"
#include "kernel/FileUtil.h"
#include "kernel/Filler.h"

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace qkz_audio {

namespace {

// Which stream of which file, in which state: what a navigator answers for.
struct StreamKey {
    std::string name;
    qkz::FileIdentity identity;
    bool mpa = false;
    int format = 0;
    int streamId = 0;
    int substream = 0;
    bool operator==(const StreamKey&) const = default;
};

bool keyOf(QKZ_AudRdBS& stream, StreamKey& key) {
    QKZ_BufferFiller* file = stream.getFiller();
    if (!file || file->descriptor() < 0 || !qkz::identityOf(file->descriptor(), key.identity)) return false;
    key.name = file->name();
    key.mpa = stream.isMpa();
    key.format = int(stream.format());
    key.streamId = stream.streamId();
    if (auto* ac3 = dynamic_cast<QKZ_AC3RdBS*>(&stream)) key.substream = ac3->substreamId;
    return true;
}

// A handful: a list seldom cuts from more files at once, and each navigator holds its file open
// with its read windows; the one asked for longest ago goes first.
constexpr size_t kKept = 4;

struct Kept {
    StreamKey key;
    QKZ_AudNavHndle navigator;
};

std::mutex lock;
std::vector<Kept>& kept() {
    static auto* list = new std::vector<Kept>;
    return *list;
}

}  // namespace

QKZ_AudNavHndle sharedAudioNavigator(QKZ_AudRdBS* stream) {
    StreamKey key;
    if (!stream || !keyOf(*stream, key)) return QKZ_AudNavHndle::create(stream);
    std::lock_guard<std::mutex> hold(lock);
    std::vector<Kept>& list = kept();
    for (size_t i = 0; i < list.size(); ++i) {
        if (!(list[i].key == key)) continue;
        // The one asked for last goes last.
        Kept found = std::move(list[i]);
        list.erase(list.begin() + std::ptrdiff_t(i));
        list.push_back(found);
        return found.navigator;
    }
    // The navigators of a file that changed since are no use any more.
    std::erase_if(list, [&](const Kept& k) { return k.key.name == key.name && k.key.identity != key.identity; });
    QKZ_AudNavHndle made = QKZ_AudNavHndle::create(stream);
    if (!made.isValid()) return made;
    if (list.size() >= kKept) list.erase(list.begin());
    list.push_back({key, made});
    return made;
}

}  // namespace qkz_audio

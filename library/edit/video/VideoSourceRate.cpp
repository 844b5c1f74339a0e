// The copy's rates: the rate of a source whose header states none (estimated from its first
// pictures, once a file and frame rate in a process), the sequence its pictures are coded
// against, and the rate a multiplex plans for it.
#include <algorithm>
#include <map>
#include <mutex>
#include <string>

#include "edit/video/VideoSegmentSrc.h"
#include "kernel/ErrorStack.h"
#include "kernel/FileUtil.h"

void QKZ_VideoSegmentSrc::measurePlannedRate() {
    fileMeanRate = 0;
    if (!videoBS || getFileName().empty()) return;
    QKZ_ErrorMark mark;
    const QKZ_Offset position = videoBS->getOffset();
    const int fileRate = videoBS->getMuxRate();
    videoBS->seek2(position);
    if (mark.failed() || fileRate <= 0) {
        // A failed measure is no failure of the edit: the multiplexer plans with its fallback.
        mark.discard();
        return;
    }
    fileMeanRate = fileRate;
}

int32_t QKZ_VideoSegmentSrc::plannedRate(int32_t audioRate) const {
    // What the source measured of its own pictures at warm-up (a copy the plan's copy rule plans
    // by measure), or the rate coded pictures are coded at where the plan leaves the output's
    // rate unstated.
    const bool variable = copyRule.plannedByMeasure || (codesPictures() && plan.rateUnstated);
    const int32_t own = variable && sourceBitRate > 0 ? sourceBitRate : 0;
    if (fileMeanRate <= 0) return own;
    // The file's mean rate holds the sound as well: without it, the rest is the pictures' share
    // (a little more with the container's headers). The pictures' own measure covers only the
    // first of them, so the larger of the two plans for the whole file; neither above the file.
    const int64_t rest = int64_t(fileMeanRate) - std::max<int64_t>(audioRate, 0);
    const int64_t rate = std::max<int64_t>(rest, own);
    return rate > 0 ? int32_t(std::min<int64_t>(rate, fileMeanRate)) : fileMeanRate;
}

bool QKZ_VideoSegmentSrc::headerRateUnstated(const QKZ_Sequence& seq) const {
    if (seq.getBitRate() == 0) return true;
    // The value ffmpeg writes when no maximum rate is given: all ones, no extension bits.
    return seq.mpeg2 && seq.bit_rate == QKZ_Sequence::kVariableRate1;
}

QKZ_Sequence* QKZ_VideoSegmentSrc::codingSequence() {
    if (!copyRule.codesAtModelRate || targetBitRate < 400) return &srcSequence;
    // Refreshed for every picture: srcSequence changes in place at each sequence header, and
    // the pictures already pointing here see the same change.
    ratedSequence = srcSequence;
    ratedSequence.bit_rate = targetBitRate / 400;
    return &ratedSequence;
}

namespace {

// What one source's estimate was made from: the name it was opened by, the file's identity and
// state, and the frame rate the pictures were timed at.
struct EstimateKey {
    std::string name;
    qkz::FileIdentity identity;
    float frameRate = 0.0f;
    auto operator<=>(const EstimateKey&) const = default;
};

// Estimates already made in this process: every segment of a source asks for the same one, and
// making it reads the first 300 pictures of the file again.
class EstimateCache {
public:
    bool find(const EstimateKey& key, int& rate) {
        std::lock_guard<std::mutex> hold(lock);
        auto it = rates.find(key);
        if (it == rates.end()) return false;
        rate = it->second;
        return true;
    }
    void keep(const EstimateKey& key, int rate) {
        std::lock_guard<std::mutex> hold(lock);
        // Bounded: a process editing ever new files forgets the old ones.
        if (rates.size() >= 256) rates.clear();
        rates[key] = rate;
    }

private:
    std::mutex lock;
    std::map<EstimateKey, int> rates;
};

EstimateCache& estimates() {
    static EstimateCache* cache = new EstimateCache;
    return *cache;
}

}  // namespace

int QKZ_VideoSegmentSrc::estimateBitRate() {
    EstimateKey key{openName, {}, frameRate};
    const bool known = qkz::identityOf(openName, key.identity);
    int rate = 0;
    if (known && estimates().find(key, rate)) return rate;
    rate = measureBitRate();
    if (known) estimates().keep(key, rate);
    return rate;
}

int QKZ_VideoSegmentSrc::measureBitRate() {
    // The bytes of the first pictures over their playing time, in every container: a file-size
    // rule would count audio and other programmes as video.
    videoBS->rewind();
    int n = 300;
    const int64_t bytes = videoBS->scanPictures(n);
    videoBS->rewind();
    if (n <= 0 || frameRate <= 0) return 0;
    const double rate = double(bytes) * 8.0 / (double(n) / frameRate);
    return int(std::min(rate + 0.5, double(INT32_MAX)));
}

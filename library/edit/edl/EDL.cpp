// The list: its contents, aliases, facts cache, analysis, record time line and bit rates. The
// checks are in EDLChecks.cpp.
#include "edit/edl/EDL.h"

#include "kernel/ErrorStack.h"
#include "kernel/FileUtil.h"

#include <algorithm>
#include <map>
#include <vector>

// Keeps the ordered entries and works out what they amount to only when someone asks. New entries
// pass through adopt, which clones them, registers their aliases and raises the pending flags.
// update then runs analyse, computeRecordPositions and validate in that order, because placement
// falls back on the output frame rate that analysis finds. makeAlias and registerAliases work from
// the alias maps, whose shortcuts are dropped whenever an alias is added. The facts cache stands
// apart from the list: it is one object for the whole process, and the references it hands out
// have their own lifetime rules.
QKZ_TCFrameRate qkz_edl::knownRate(float rate, bool dropFrame) {
    QKZ_TCFrameRate r;
    r.kind = 1;
    r.rate = rate;
    r.dropFrame = dropFrame;
    return r;
}

namespace {

using qkz_edl::knownRate;

// Tests isMpeg() before the downcast, so null means "not MPEG" and callers can branch on the
// result. The pointer is borrowed and lives no longer than the facts passed in.
const QKZ_MpegFileInfo* mpegFacts(const QKZ_FileInfo& facts) {
    return facts.isMpeg() ? static_cast<const QKZ_MpegFileInfo*>(&facts) : nullptr;
}

// An unknown rate (0 or below) counts as 0 frames.
int64_t frames(const TimeCode& tc, float rate) { return rate > 0.0f ? tc.toFrames(rate) : 0; }

// The first 4 characters of a text, a UTF-8 sequence counting as one character (a byte
// 0x80-0xBF continues the character before it).
std::string firstCharacters(const std::string& text, int count) {
    int seen = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c >= 0x80 && c <= 0xBF) continue;
        if (seen == count) return text.substr(0, i);
        ++seen;
    }
    return text;
}

// Facts with the state of their file when they were found: a regular file whose device,
// inode, size or modification time differ since is read again. A name that is no regular file
// has the default identity, which no regular file has, so neither is taken for the other.
struct CachedFacts {
    std::shared_ptr<const QKZ_FileInfo> facts;
    qkz::FileIdentity file;
};

struct FactsCache {
    std::map<std::string, CachedFacts> entries;
    // Facts of files that changed: references handed out for them stay valid until a reset.
    std::vector<std::shared_ptr<const QKZ_FileInfo>> retired;
};

// Built on the first call, so code that runs during static initialisation can use it too.
FactsCache& factsCache() {
    static FactsCache cache;
    return cache;
}

}  // namespace

QKZ_EDL& qkzEDL() {
    static QKZ_EDL list(true, true);
    return list;
}

const QKZ_FileInfo& getFileInfo(const std::string& fileName) {
    FactsCache& cache = factsCache();
    // A new name gets a slot with null facts, which the second test below then fills.
    CachedFacts& slot = cache.entries[fileName];
    qkz::FileIdentity now;
    // The identity is taken before the file is read. If the file changes in between, the older
    // identity is stored and the next request notices the difference; taken afterwards, the change
    // would go unseen.
    qkz::identityOf(fileName, now);
    // Moving the pointer out leaves the slot null, which makes the next test read the file again.
    if (slot.facts && now != slot.file) cache.retired.push_back(std::move(slot.facts));
    // Facts that did not open are made anew on each request. If the identity has not changed they
    // are replaced without being retired, so a reference to them lasts only until the next request
    // for that name, unless another holder shares them.
    if (!slot.facts || slot.facts->notOpen) {
        slot.facts = QKZ_FileInfo::create(fileName);
        slot.file = now;
    }
    return *slot.facts;
}

// Ends the life of every reference getFileInfo gave out, except where an entry or another holder
// still shares the facts.
void resetFileInfoCache() {
    factsCache().entries.clear();
    factsCache().retired.clear();
}

// ---------------------------------------------------------------------------------- contents

// Pending from the start, so that even an empty list answers with analysed values.
QKZ_EDL::QKZ_EDL(bool, bool allowAudioBitRateChangeValue) : allowAudioBitRateChange(allowAudioBitRateChangeValue) {
    markPending();
}

QKZ_EDL::~QKZ_EDL() = default;

void QKZ_EDL::markPending() {
    recordPositionsPending = true;
    checksPending = true;
    analysisPending = true;
}

// Works on the clone, so the caller's entry gets no alias and stays as it was. Null when the pool
// gives no clone; add and insertAt then leave the list unchanged.
qkz_edl::EntryPool::Ptr QKZ_EDL::adopt(const QKZ_EDLEntry& entry) {
    qkz_edl::EntryPool::Ptr copy = pool.clone(entry);
    if (!copy) return nullptr;
    registerAliases(*copy);
    // Kind 0 means the list has no conversion rate yet, so a rate set earlier through setTCC is
    // kept.
    if (tcc.kind == 0 && copy->tcFrameRate.kind == 1) tcc = copy->tcFrameRate;
    markPending();
    return copy;
}

void QKZ_EDL::add(const QKZ_EDLEntry& entry) {
    if (qkz_edl::EntryPool::Ptr copy = adopt(entry)) entries.push_back(std::move(copy));
}

void QKZ_EDL::insertAt(int position, const QKZ_EDLEntry& entry) {
    qkz_edl::EntryPool::Ptr copy = adopt(entry);
    if (!copy) return;
    // A negative position inserts at the front, one past the end appends.
    position = std::clamp(position, 0, getNumEntries());
    entries.insert(entries.begin() + position, std::move(copy));
}

// The update comes before the range check, so even an index outside the list brings everything up
// to date.
QKZ_EDLEntry* QKZ_EDL::getEntry(int i) {
    if (recordPositionsPending || checksPending || analysisPending) update();
    if (i < 0 || i >= getNumEntries()) return nullptr;
    return entries[size_t(i)].get();
}

// Does not update first: record times read through this pointer may be stale after a change. With
// duplicate serials the first entry in list order is returned.
QKZ_EDLEntry* QKZ_EDL::findEntryBySerial(int serial) {
    for (const auto& e : entries)
        if (e->serial == serial) return e.get();
    return nullptr;
}

void QKZ_EDL::removeEntryBySerial(int serial) {
    // Runs from the back so that an erase shifts only entries already visited. Every entry with
    // the serial goes, not just one.
    for (size_t i = entries.size(); i-- > 0;) {
        if (entries[i]->serial != serial) continue;
        entries.erase(entries.begin() + long(i));
        markPending();
    }
}

// Only the entries go. Aliases, the conversion rate, the record start and the list overlay stay
// and apply to whatever is added next.
void QKZ_EDL::deleteEntries() {
    entries.clear();
    markPending();
}

void QKZ_EDL::setRecordStart(TimeCode start) {
    recordStart = start;
    recordStartGiven = true;
    // Analysis does not read the record start, so its results stay valid and only placement is
    // redone.
    recordPositionsPending = true;
}

void QKZ_EDL::setListOverlay(const std::string& fileName, const QKZ_OverlayInfo& info) {
    hasListOverlay = true;
    listOverlayFileName = fileName;
    listOverlay = info;
    recordPositionsPending = true;
}

// ----------------------------------------------------------------------------------- aliases

void QKZ_EDL::addAlias(const std::string& alias, const std::string& fileName) {
    // Every entry of a long list names a known alias: look before building a node.
    const auto at = aliases.lower_bound(alias);
    // The first file registered under an alias keeps it; a later file with the same alias does not
    // replace it.
    if (at != aliases.end() && at->first == alias) return;
    aliases.emplace_hint(at, alias, fileName);
    // The reverse index lets makeAlias find a file's aliases without scanning the whole map.
    aliasesOfName[fileName].insert(alias);
    aliasMade.clear();  // a new alias can change what makeAlias answers for its name
    forgetRecentAliases();
}

// The alias text may stay behind, since a slot with null facts matches no entry.
void QKZ_EDL::forgetRecentAliases() {
    for (RecentAlias& r : recentAliases) {
        r.facts = nullptr;
        r.owner.reset();
    }
}

// Afterwards the entry's name field holds an alias, while the real name stays in its facts. A
// field that is already filled is itself taken as the alias.
void QKZ_EDL::registerAliases(QKZ_EDLEntry& entry) {
    auto one = [this](std::string& field, const std::shared_ptr<const QKZ_FileInfo>& facts) {
        // No alias for a nameless file (a blank): it would map "0" to "".
        if (facts->givenName.empty() && field.empty()) return;
        if (field.empty()) {
            // While no alias was added, makeAlias answers the same for the same facts, and the
            // alias it answered is known already.
            for (const RecentAlias& r : recentAliases) {
                if (r.facts == facts.get() && !r.owner.expired()) {
                    field = r.alias;
                    return;
                }
            }
            field = makeAlias(facts->givenName);
            // Must come before the slot is filled: a new alias makes addAlias clear all recent
            // slots, and one written earlier would be lost at once.
            addAlias(field, facts->givenName);
            // The slots are reused in turn, so with 8 of them the ninth answer overwrites the
            // first.
            RecentAlias& r = recentAliases[nextRecentAlias++ % std::size(recentAliases)];
            r.facts = facts.get();
            r.owner = facts;
            r.alias = field;
            return;
        }
        addAlias(field, facts->givenName);
    };
    one(entry.fileName, entry.facts);
    if (entry.getKind() == QKZ_ENTRY_TRANSITION) {
        auto& transition = static_cast<QKZ_TransitionEntry&>(entry);
        one(transition.fileName2, transition.facts2);
    }
}

// Only proposes a name; until addAlias stores it, asking again gives the same answer.
// "/clips/holiday.mpg" has the prefix "holi" and gets "holi0", or "holi1" when "holi0" belongs to
// another file.
std::string QKZ_EDL::makeAlias(const std::string& fileName) {
    // Every entry of a long list asks again for the alias of a file it already has.
    if (const auto made = aliasMade.find(fileName); made != aliasMade.end()) return made->second;
    const size_t slash = fileName.find_last_of("/\\");
    std::string base = slash == std::string::npos ? fileName : fileName.substr(slash + 1);
    // Only the last dot ends the base name: "a.b.mpg" gives "a.b". A name such as ".mpg" leaves an
    // empty prefix, and its alias is a bare number.
    const size_t dot = base.rfind('.');
    if (dot != std::string::npos) base = base.substr(0, dot);
    const std::string prefix = firstCharacters(base, 4);

    // The alias ending in 0 is preferred when it already belongs to this file, ahead of any other
    // the file has.
    const auto zero = aliases.find(prefix + "0");
    if (zero != aliases.end() && zero->second == fileName) return aliasMade[fileName] = zero->first;
    const auto known = aliasesOfName.find(fileName);
    // The set is ordered as text, so of "holi10" and "holi2" the answer is "holi10".
    if (known != aliasesOfName.end() && !known->second.empty()) return aliasMade[fileName] = *known->second.begin();
    // Keys are never removed, so every number below the hint stays taken.
    int& n = nextAliasNumber[prefix];
    while (aliases.count(prefix + std::to_string(n))) ++n;
    // Not remembered in aliasMade, because the alias is not registered yet.
    return prefix + std::to_string(n);
}

// ------------------------------------------------------------------------------ derived facts

#define QKZ_EDL_FLAG(name, field) \
    bool QKZ_EDL::name() {        \
        analyse();                \
        return field;             \
    }
QKZ_EDL_FLAG(hasVideoAudioEdits, videoAudioEdits)
QKZ_EDL_FLAG(hasVideoOnlyEdits, videoOnlyEdits)
QKZ_EDL_FLAG(hasAudioOnlyEdits, audioOnlyEdits)
QKZ_EDL_FLAG(hasMP3Audio, mp3Audio)
QKZ_EDL_FLAG(hasAC3Audio, ac3Audio)
QKZ_EDL_FLAG(hasMPEG2Video, mpeg2Video)
QKZ_EDL_FLAG(hasImages, images)
QKZ_EDL_FLAG(hasImageAVEdits, imageAVEdits)
#undef QKZ_EDL_FLAG

bool QKZ_EDL::hasVideo() {
    analyse();
    // Stills set only their own flags, so a list of stills alone answers false here, although
    // getOutputSystemFormat counts them as pictures.
    return videoOnlyEdits || videoAudioEdits;
}

bool QKZ_EDL::hasAudio() {
    analyse();
    return audioOnlyEdits || videoAudioEdits;
}

QKZ_VidInfo QKZ_EDL::getVideoSequence() {
    analyse();
    return videoInfo;
}

QKZ_AudioParams QKZ_EDL::getAudioInfo() {
    analyse();
    return audioInfo;
}

float QKZ_EDL::getFrameRate() {
    analyse();
    return outputFrameRate;
}

bool QKZ_EDL::isDropFrame() {
    analyse();
    return outputDropFrame;
}

QKZ_SystemsFormat QKZ_EDL::getOutputSystemFormat() {
    analyse();
    const bool pictures = videoOnlyEdits || videoAudioEdits || images;
    const bool sound = audioOnlyEdits || videoAudioEdits;
    if (pictures && sound) return mpeg2Video ? QKZ_SF_MPEG2 : QKZ_SF_MPEG1;
    if (pictures) return QKZ_SF_VIDEO_ES;
    if (sound) return QKZ_SF_AUDIO_ES;
    return QKZ_SF_NONE;
}

int QKZ_EDL::byPolicy(const std::vector<int>& rates, int policy) {
    switch (policy) {
        case 0: return rates.empty() ? 0 : *std::min_element(rates.begin(), rates.end());
        case 1: return rates.empty() ? 0 : *std::max_element(rates.begin(), rates.end());
        case 2: {
            // Each rate votes for its first occurrence; the earliest wins a tie.
            std::map<int, std::pair<size_t, int>> votes;  // rate -> (first index, votes)
            for (size_t i = 0; i < rates.size(); ++i) {
                auto it = votes.emplace(rates[i], std::make_pair(i, 0)).first;
                ++it->second.second;
            }
            int best = 0;
            size_t bestIndex = 0;
            int bestVotes = 0;
            for (const auto& [rate, v] : votes) {
                // The map is walked in order of rate, not of appearance, so the first index must
                // settle ties. For 192, 128, 128, 192 the rate 128 leads first with 2 votes from
                // index 1, then 192 takes over with 2 votes from index 0. With no rates the result
                // stays 0.
                if (v.second > bestVotes || (v.second == bestVotes && v.first < bestIndex)) {
                    best = rate;
                    bestIndex = v.first;
                    bestVotes = v.second;
                }
            }
            return best;
        }
        default: return 0;
    }
}

int QKZ_EDL::getVideoBitRate(int policy) {
    analyse();
    // The common rate. For a list of stills it is the one analyse puts in the record it builds.
    if (!videoBitRatesDiffer) return videoInfo.bitRate;
    std::vector<int> rates;
    // Each entry adds a rate, so a file used in three entries has three votes under policy 2.
    for (const auto& e : entries) {
        if (!e->hasVideo()) continue;
        if (const QKZ_MpegFileInfo* f = mpegFacts(*e->facts)) rates.push_back(f->videoInfo.bitRate);
    }
    return byPolicy(rates, policy);
}

int QKZ_EDL::getAudioBitRate(int policy) {
    analyse();
    if (!audioBitRatesDiffer) return audioInfo.bitRate;
    std::vector<int> rates;
    for (const auto& e : entries) {
        if (!e->hasAudio()) continue;
        // Goes through soundFacts so that a mux entry contributes the rate of its sound file, not
        // of its picture file.
        if (const QKZ_MpegFileInfo* f = mpegFacts(*soundFacts(*e))) rates.push_back(f->audioParams.bitRate);
    }
    return byPolicy(rates, policy);
}

int QKZ_EDL::getNumFrames() {
    update();
    return numFrames;
}

void QKZ_EDL::update() {
    analyse();
    computeRecordPositions();
    validate();
}

// ---------------------------------------------------------------------------------- analysis

void QKZ_EDL::analyse() {
    if (!analysisPending) return;
    videoAudioEdits = videoOnlyEdits = audioOnlyEdits = mp3Audio = ac3Audio = mpeg2Video = false;
    videoBitRatesDiffer = audioBitRatesDiffer = images = imageAVEdits = false;
    bool videoSeen = false;
    bool audioSeen = false;
    bool imageSeen = false;
    int firstVideoBitRate = 0;
    int firstAudioBitRate = 0;
    int imageWidth = 0;
    int imageHeight = 0;
    // The first stream of each kind sets the list's facts; a later one only marks what differs.
    auto noteVideo = [&](const QKZ_VidInfo& video) {
        if (!videoSeen) {
            videoSeen = true;
            videoInfo = video;
            outputFrameRate = video.frameRate;
            outputDropFrame = video.gop0TimeCode.isDropFrame();
            firstVideoBitRate = video.bitRate;
        }
        if (video.version == 2) mpeg2Video = true;
        // Comparing with the first rate alone is enough: if no stream differs from it, none differ
        // from each other.
        if (video.bitRate != firstVideoBitRate) videoBitRatesDiffer = true;
    };
    auto noteAudio = [&](const QKZ_AudioParams& params) {
        if (!audioSeen) {
            audioSeen = true;
            audioInfo = params;
            firstAudioBitRate = params.bitRate;
        }
        if (params.format == QKZ_AUDIO_LAYER_III) mp3Audio = true;
        if (params.bitRate != firstAudioBitRate) audioBitRatesDiffer = true;
    };
    for (const auto& e : entries) {
        if (!e->isValid()) continue;
        const QKZ_FileInfo* facts = e->facts.get();
        // A transition out of a still is classified by its second file, so one from a still to a
        // clip counts as video.
        if (facts->isImage() && e->getKind() == QKZ_ENTRY_TRANSITION)
            facts = static_cast<const QKZ_TransitionEntry&>(*e).facts2.get();
        // A mux entry's sound comes from its second file.
        const QKZ_MpegFileInfo* sound = e->getKind() == QKZ_ENTRY_MUX ? mpegFacts(*soundFacts(*e)) : nullptr;
        if (sound && sound->hasAudio && e->hasAudio()) {
            noteAudio(sound->audioParams);
            if (e->mode == QKZ_EDIT_A) audioOnlyEdits = true;
            if (sound->isAC3) ac3Audio = true;
        }
        // For a mux entry this file supplies the pictures only. Its own sound is ignored, and a VA
        // edit counts as video and audio only if the second file has sound.
        if (const QKZ_MpegFileInfo* f = mpegFacts(*facts); f && e->getKind() == QKZ_ENTRY_MUX) {
            if (f->hasVideo && e->hasVideo()) {
                noteVideo(f->videoInfo);
                if (e->mode == QKZ_EDIT_VA && sound && sound->hasAudio)
                    videoAudioEdits = true;
                else
                    videoOnlyEdits = true;
            }
        } else if (const QKZ_MpegFileInfo* f = mpegFacts(*facts)) {
            if (f->hasVideo && e->hasVideo()) {
                noteVideo(f->videoInfo);
                // The file limits what the mode can give: a VA edit of a file without sound is a
                // video-only edit.
                if (!f->hasAudio) {
                    videoOnlyEdits = true;
                } else if (e->mode == QKZ_EDIT_VA) {
                    videoAudioEdits = true;
                } else if (e->mode == QKZ_EDIT_V) {
                    videoOnlyEdits = true;
                }
            }
            if (f->hasAudio && e->hasAudio()) {
                noteAudio(f->audioParams);
                // Likewise, a VA edit of a file without pictures counts as audio only.
                if (e->mode == QKZ_EDIT_A || !f->hasVideo) audioOnlyEdits = true;
            }
            if (f->isAC3) ac3Audio = true;
        } else if (facts->isImage() && !imageSeen) {
            imageSeen = true;
            const auto& image = static_cast<const QKZ_ImageFileInfo&>(*facts);
            imageWidth = image.width;
            imageHeight = image.height;
            if (e->mode == QKZ_EDIT_VA) imageAVEdits = true;
            if (tcc.kind == 0) tcc = e->tcFrameRate;
            // Order matters here. After a 25 frames/s clip, a still with a conversion rate of
            // 29.97 changes the output rate to 29.97 and pushes the record below; if the clip
            // comes after the still, noteVideo sets the output rate to the clip's 25.
            if (tcc.kind == 1) {
                outputFrameRate = tcc.rate;
                outputDropFrame = tcc.dropFrame;
            }
            if (videoSeen && outputFrameRate != videoInfo.frameRate)
                qkzErrors().push("EDL - Video frame rate != TCC Specified FrameRate");
            images = true;
        }
    }
    // With no video stream the rate comes from the conversion setting, else 29.97003 without drop
    // frame, so even an empty list has a usable rate.
    if (!videoSeen) {
        if (tcc.kind != 0) {
            outputFrameRate = tcc.rate;
            outputDropFrame = tcc.dropFrame;
        } else {
            outputFrameRate = 29.97003f;
            outputDropFrame = false;
        }
        // Stills have no stream parameters, so a record is made up from the first still's size and
        // the output rate for getVideoSequence to return.
        if (imageSeen) {
            videoInfo = QKZ_VidInfo();
            videoInfo.version = 1;
            videoInfo.gop0TimeCode = TimeCode();
            videoInfo.gop0TimeCode.setDropFrame(outputDropFrame);
            videoInfo.width = imageWidth;
            videoInfo.height = imageHeight;
            videoInfo.aspectCode = 1;
            videoInfo.frameRate = outputFrameRate;
            videoInfo.bitRate = 1152000;
            videoInfo.chromaFormat = 1;
            videoInfo.applyToSequence();
        }
    }
    analysisPending = false;
}

// -------------------------------------------------------------------------- record positions

void QKZ_EDL::computeRecordPositions() {
    if (!recordPositionsPending) return;
    // Pictures and sound have separate ends, so a V edit and an A edit can lie side by side. A V
    // edit of 100 frames and then an A edit of 80 both start at 0, and a following VA edit starts
    // at 100.
    int64_t videoEnd = 0;
    int64_t audioEnd = 0;
    int64_t start = 0;
    bool first = true;  // no entry placed or kept its times yet
    for (const auto& e : entries) {
        if (!e->isValid()) continue;
        if (hasListOverlay && !e->hasOverlay) e->setOverlay(listOverlayFileName, listOverlay);
        // An entry is counted at its own file's video rate; the output rate serves only files
        // without video.
        float rate = outputFrameRate;
        bool drop = outputDropFrame;
        if (const QKZ_MpegFileInfo* f = mpegFacts(*e->facts); f && f->hasVideo) {
            rate = f->videoInfo.frameRate;
            drop = f->dropFrame;
        }
        if (!e->timesResolved && rate > 0.0f) e->setTCFrameRate(knownRate(rate, drop));
        // An entry whose times are still unresolved takes no room on the time line and does not
        // count in the total.
        if (!e->timesResolved) continue;
        // The record start given by the front end counts from the first entry that is placed
        // or keeps its times, whether or not entries before it were left out.
        if (first && recordStartGiven) {
            recordStart.setDropFrame(drop);
            // Both ends begin at the start, so it cancels out of the total: a start of 00:00:10:00
            // at 25 frames/s is frame 250, an entry of 100 frames ends at 350, and numFrames is
            // 100.
            start = videoEnd = audioEnd = frames(recordStart, rate);
        }
        // Times the entry brought are kept. The ends are set to its recOut rather than advanced by
        // its length, so the entries after it continue from there.
        if (e->hasRecordTimes) {
            if (first) {
                start = frames(e->recIn, rate);
                if (!recordStartGiven) recordStart = e->recIn;
            }
            if (e->hasVideo()) videoEnd = frames(e->recOut, rate);
            if (e->hasAudio()) audioEnd = frames(e->recOut, rate);
            first = false;
            continue;
        }
        // A transition lasts as long as its second source range. The out point is exclusive: 10 to
        // 14 seconds at 25 frames/s is 100 frames.
        int64_t length = e->getKind() == QKZ_ENTRY_TRANSITION
                             ? frames(static_cast<const QKZ_TransitionEntry&>(*e).out2, rate) -
                                   frames(static_cast<const QKZ_TransitionEntry&>(*e).in2, rate)
                             : frames(e->srcOut, rate) - frames(e->srcIn, rate);
        switch (e->mode) {
            case QKZ_EDIT_VA: {
                // Starts after the longer of the two tracks, which keeps pictures and sound
                // together and leaves a gap in the shorter one.
                const int64_t begin = std::max(videoEnd, audioEnd);
                e->recIn = qkz_edl::timeCodeOfFrame(begin, rate, drop);
                e->recOut = qkz_edl::timeCodeOfFrame(begin + length, rate, drop);
                videoEnd = audioEnd = begin + length;
                break;
            }
            case QKZ_EDIT_V:
                e->recIn = qkz_edl::timeCodeOfFrame(videoEnd, rate, drop);
                e->recOut = qkz_edl::timeCodeOfFrame(videoEnd + length, rate, drop);
                videoEnd += length;
                break;
            case QKZ_EDIT_A: {
                // Sound alone is not tied to the file's video rate: the entry's conversion rate is
                // used, else the output rate. The length has to be counted again, since the one
                // above may have used another rate.
                if (e->tcFrameRate.kind != 0) {
                    rate = e->tcFrameRate.rate;
                    drop = e->tcFrameRate.dropFrame;
                } else {
                    rate = outputFrameRate;
                    drop = outputDropFrame;
                }
                length = e->getKind() == QKZ_ENTRY_TRANSITION
                             ? frames(static_cast<const QKZ_TransitionEntry&>(*e).out2, rate) -
                                   frames(static_cast<const QKZ_TransitionEntry&>(*e).in2, rate)
                             : frames(e->srcOut, rate) - frames(e->srcIn, rate);
                e->recIn = qkz_edl::timeCodeOfFrame(audioEnd, rate, drop);
                e->recOut = qkz_edl::timeCodeOfFrame(audioEnd + length, rate, drop);
                audioEnd += length;
                break;
            }
            default: break;
        }
        // recIn is written without setting hasRecordTimes, so this entry is placed afresh on the
        // next run and the start follows whichever entry is then first.
        if (first && !recordStartGiven) recordStart = e->recIn;
        first = false;
    }
    // The longer track decides the total, and a result below zero is reported as 0.
    numFrames = int32_t(std::max<int64_t>(0, std::max(videoEnd, audioEnd) - start));
    recordPositionsPending = false;
}

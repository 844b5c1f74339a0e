// The audio navigators the segments of a list share: a stream of a file gets the navigator an
// earlier stream of the same file and audio stream made, as long as the file stays as it was; a
// file rewritten meanwhile gets a navigator of its own that answers for the new content.
#include "edit/audio/SharedAudioNavigator.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "decode/mpeg/audio/AudRdBS.h"
#include "decode/mpeg/systems/PktRd.h"
#include "kernel/ErrorStack.h"
#include "kernel/TimeStamp.h"
#include "support/Fixtures.h"
#include "support/TempDir.h"

using namespace vantro::test;

namespace {

void copyInto(const std::string& fixture, const std::string& path) {
    const std::vector<uint8_t> bytes = readFile(fixturePath(fixture));
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

std::unique_ptr<QKZ_AudRdBS> audioOf(const std::string& path) {
    return std::unique_ptr<QKZ_AudRdBS>(QKZ_AudRdBS::createAudRdBS(path, QKZ_STREAM_AUDIO));
}

struct Step {
    const char* name;
    const char* writeFirst;  // the fixture written over the file before the step; null: none
    bool sameAsBefore;       // the step gets the navigator the step before got
};

}  // namespace

TEST(SharedAudioNavigator, OneForEachFileWhileItStaysAsItWas) {
    const int depth = qkzErrors().size();
    TempDir dir("sharednav");
    const std::string path = dir.path() + "/sound.mpg";
    // ps1.mpg holds two seconds of sound, snd_44.mpg four: a navigator of the first would find
    // nothing after its last stamp in the second.
    const Step steps[] = {
        {"first stream", "ps1.mpg", false},
        {"second stream of the file", nullptr, true},
        {"third stream of the file", nullptr, true},
        {"file rewritten", "snd_44.mpg", false},
        {"stream of the rewritten file", nullptr, true},
    };
    QKZ_AudNavHndle before;
    for (const Step& s : steps) {
        SCOPED_TRACE(s.name);
        if (s.writeFirst) {
            // A later time, whatever the clock's grain.
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            copyInto(s.writeFirst, path);
        }
        const auto stream = audioOf(path);
        ASSERT_TRUE(stream);
        const QKZ_AudNavHndle navigator = qkz_audio::sharedAudioNavigator(stream.get());
        ASSERT_TRUE(navigator.isValid());
        EXPECT_EQ(navigator.equals(before), s.sameAsBefore);
        // The answers are those of a navigator made for the file as it is now.
        const QKZ_AudNavHndle own = QKZ_AudNavHndle::create(stream.get());
        ASSERT_TRUE(own.isValid());
        EXPECT_EQ(navigator->getAudioFirstPTS().ticks, own->getAudioFirstPTS().ticks);
        for (const int64_t after : {0, 45000, 150000, 300000}) {
            const QKZ_TimeStamp t(own->getAudioFirstPTS().ticks + after);
            const QKZ_Offset mine = navigator->getAudioLocation(t);
            const QKZ_Offset theirs = own->getAudioLocation(t);
            EXPECT_EQ(mine.isNull(), theirs.isNull()) << after;
            if (!mine.isNull() && !theirs.isNull()) {
                EXPECT_EQ(mine.position(), theirs.position()) << after;
            }
        }
        before = navigator;
    }
    EXPECT_EQ(qkzErrors().size(), depth);
}

/*
 * Prepares a Windows Media writer for encoding: it takes a profile, sources, a file name and
 * texts, then hands formats and metadata to the writer. The constructors load the profile and
 * create the writer, init and the setters store or pass on their input, and configure does the
 * rest, so it must come last. The ok flag links the steps: once false it isn't raised again, and
 * later steps leave the writer alone. status holds the last SDK result for the error records.
 */
#include "app/streaming/WmvWriter.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

#include "app/streaming/PlanarPicture.h"
#include "app/streaming/StreamEncoder.h"
#include "app/streaming/StreamingTask.h"
#include "kernel/ErrorStack.h"

namespace {
constexpr size_t kFileNameUnits = 1024;
constexpr size_t kTextUnits = 512;
}  // namespace

std::string QKZ_WmvWriter::statusSuffix() const {
    // A non-negative status means the failure didn't come from an SDK call, as with an empty file
    // name, so no code is added.
    if (status >= 0) return {};
    char text[40];
    std::snprintf(text, sizeof text, "; WMFSDK status 0x%08x", unsigned(status));
    return text;
}

void QKZ_WmvWriter::pushMessage(const std::string& text) {
    message = text;
    qkzErrors().push(message);
}

// Both constructors build the profile first, as its failures are known here only through the error
// stack; any record already there stops the writer as well.
void QKZ_WmvWriter::construct() {
    // A profile that failed left its records; the writer stops with it.
    if (!qkzErrors().empty()) ok = false;
    if (ok) {
        status = WMCreateWriter(nullptr, &writer);
        ok = status >= 0;
    }
    if (!ok) {
        if (writer) writer->Release();
        writer = nullptr;
        pushMessage("MPEG->WMF:  check initialisation" + statusSuffix());
    }
}

QKZ_WmvWriter::QKZ_WmvWriter(const std::string& profilePath) : profile(std::make_unique<QKZ_WmvProfile>(profilePath)) {
    construct();
}

QKZ_WmvWriter::QKZ_WmvWriter(const WMGuid& systemProfile) : profile(std::make_unique<QKZ_WmvProfile>(systemProfile)) {
    construct();
}

QKZ_WmvWriter::~QKZ_WmvWriter() {
    if (audioProps) audioProps->Release();
    if (videoProps) videoProps->Release();
    if (writer) writer->Release();
}

void QKZ_WmvWriter::init(const QKZ_YbrImgSrcHndle& pictures, const QKZ_VidInfo& video, const QKZ_PCMBiteSrcHndle& sound,
                         const QKZ_AudioParams& audio) {
    pictureSource = pictures;
    videoRecord = video;
    soundSource = sound;
    audioParams = audio;
}

void QKZ_WmvWriter::setOutputFile(const std::string& name) {
    ok = ok && !name.empty();
    char16_t wide[kFileNameUnits];
    if (ok) ok = qkz_wm::utf8ToUtf16(name, wide, kFileNameUnits);
    if (ok) {
        status = writer->SetOutputFilename(wide);
        ok = status >= 0;
    }
    if (!ok) pushMessage("MPEG->WMF:  check output filename" + statusSuffix());
}

// Null means the text wasn't given and changes nothing; otherwise the text is copied and waits for
// setMetadata, so the setters must be called before configure.
void QKZ_WmvWriter::setText(std::unique_ptr<std::string>& field, const char* text, const char* failure) {
    if (!text) return;
    if (ok) field = std::make_unique<std::string>(text);
    if (!ok) pushMessage(failure);
}

void QKZ_WmvWriter::setAuthor(const char* text) { setText(author, text, "MPEG->WMF:  check author"); }
void QKZ_WmvWriter::setCopyright(const char* text) { setText(copyright, text, "MPEG->WMF:  check copyright"); }
void QKZ_WmvWriter::setTitle(const char* text) { setText(title, text, "MPEG->WMF:  check title"); }

bool QKZ_WmvWriter::checkSources() {
    QKZ_YbrImgSrc* pictures = pictureSource.src();
    ok = ok && soundSource.isValid() && pictureSource.isValid() && videoRecord.bitRate > 0 &&
         videoRecord.frameRate > 0.0f && pictures && pictures->getWidth() >= 1 && pictures->getHeight() > 0;
    if (ok) {
        // Counts 100-nanosecond units: 25 frames per second give 10000000 / 25 = 400000.
        frameDuration = int32_t(10000000.0 / double(videoRecord.frameRate));
        planarInput = qkz_stream::planarSize(pictures->getWidth(), pictures->getHeight());
        frameBytes = uint32_t(qkz_stream::pictureBytes(
            planarInput ? qkz_stream::PictureFormat::kI420 : qkz_stream::PictureFormat::kBGR24, pictures->getWidth(),
            pictures->getHeight()));
    }
    return ok;
}

void QKZ_WmvWriter::setUpInputs() {
    ok = ok && profile->customise();
    if (ok) {
        // The profile decides which inputs the writer has, so it must be set before they are
        // counted. The pointer stays owned by the profile object.
        status = writer->SetProfile(profile->getProfile());
        ok = status >= 0;
    }
    uint32_t count = 0;
    if (ok) {
        status = writer->GetInputCount(&count);
        ok = status >= 0;
    }
    for (uint32_t i = 0; ok && i < count; ++i) {
        IWMInputMediaProps* props = nullptr;
        status = writer->GetInputProps(i, &props);
        ok = status >= 0;
        WMGuid major;
        if (ok) {
            status = props->GetType(&major);
            ok = status >= 0;
        }
        if (ok && major == qkz_wm::kMediaTypeAudio) {
            // Of several inputs of one kind the last is kept, and the properties held before are
            // released first.
            if (audioProps) audioProps->Release();
            audioInput = i;
            audioProps = props;
            // Ownership has moved to the member; null keeps the release at the end of the turn
            // from dropping it.
            props = nullptr;
        } else if (ok && major == qkz_wm::kMediaTypeVideo) {
            if (videoProps) videoProps->Release();
            videoInput = i;
            videoProps = props;
            props = nullptr;
        } else if (ok) {
            qkzErrors().push("MPEG->WMF:  unexpected input type, only expecting audio and video");
            ok = false;
        }
        if (props) props->Release();
    }
}

void QKZ_WmvWriter::setAudioInput() {
    if (!ok) return;
    int channels = 0;
    switch (audioParams.mode) {
        case QKZ_MODE_SINGLE_CHANNEL:
        case QKZ_MODE_LSF_SINGLE_CHANNEL:
        case QKZ_MODE_AC3_C:
            channels = 1;
            break;
        // The range test relies on the order of the QKZ_MODE values; a mode outside it yields 0
        // and fails the configuration.
        default:
            // Every other mode decodes to two channels (the sound sources deliver stereo).
            channels = audioParams.mode >= QKZ_MODE_STEREO && audioParams.mode <= QKZ_MODE_AC3_L_C_R_SL_SR ? 2 : 0;
    }
    if (channels == 0) {
        ok = false;
        return;
    }
    audioFormat = std::make_unique<QKZ_WaveFormat>();
    QKZ_WaveFormat& w = *audioFormat;
    w.formatTag = 1;
    w.channels = uint16_t(channels);
    w.samplesPerSec = uint32_t(audioParams.samplingFreq);
    w.bitsPerSample = 16;
    // One 16-bit sample per channel: stereo gives 4 bytes per block, and at 44100 Hz 4 * 44100 =
    // 176400 bytes per second.
    w.blockAlign = uint16_t(channels * 2);
    w.avgBytesPerSec = w.blockAlign * w.samplesPerSec;
    w.extraSize = 0;
    QKZ_PCMBiteSrc* sound = soundSource.src();
    audioType = QKZ_MediaType{};
    audioType.majorType = qkz_wm::kMediaTypeAudio;
    audioType.subtype = qkz_wm::kSubtypePCM;
    audioType.fixedSizeSamples = true;
    audioType.temporalCompression = false;
    audioType.sampleSize = uint32_t(w.blockAlign) * uint32_t(sound ? sound->getSamplesPerBite() : 0);
    audioType.formatType = qkz_wm::kFormatWaveFormatEx;
    audioType.formatSize = 18 + w.extraSize;
    // The type only points at the format, so audioFormat is a member that stays alive beside it.
    audioType.format = reinterpret_cast<uint8_t*>(audioFormat.get());
    status = audioProps->SetMediaType(&audioType);
    ok = status >= 0;
    if (ok) {
        status = writer->SetInputProps(audioInput, audioProps);
        ok = status >= 0;
    }
}

void QKZ_WmvWriter::setVideoInput() {
    if (!ok) return;
    QKZ_YbrImgSrc* pictures = pictureSource.src();
    const int width = pictures->getWidth(), height = pictures->getHeight();
    videoFormat = std::make_unique<QKZ_VideoInfo>();
    QKZ_VideoInfo& v = *videoFormat;
    v.source = QKZ_Rect{0, 0, width, height};
    v.target = v.source;
    // The target is the shape the source is shown at; the writer keeps it in the encoded file.
    const double shown = qkz_stream::displayAspect(videoRecord);
    // The height stays and the right edge moves: 720x576 shown at 4:3 gets a target width of 576 *
    // 4 / 3 = 768.
    if (qkz_stream::aspectDiffers(shown, width, height))
        v.target.right = int32_t(std::lround(double(height) * shown));
    v.bitRate = uint32_t(videoRecord.bitRate);
    v.bitErrorRate = 0;
    v.timePerFrame = frameDuration;
    v.header.size = 40;
    v.header.width = width;
    v.header.height = height;
    v.header.planes = 1;
    // I420 stores a full luma plane and two quarter-size chroma planes, 8 + 2 + 2 = 12 bits per
    // pixel; BGR has three bytes, 24 bits.
    v.header.bitCount = planarInput ? 12 : 24;
    v.header.compression = planarInput ? qkz_wm::kFourccI420 : 0;
    v.header.sizeImage = frameBytes;
    videoType = QKZ_MediaType{};
    videoType.majorType = qkz_wm::kMediaTypeVideo;
    videoType.subtype = planarInput ? qkz_wm::kSubtypeI420 : qkz_wm::kSubtypeRGB24;
    videoType.fixedSizeSamples = true;
    videoType.temporalCompression = false;
    videoType.sampleSize = frameBytes;
    videoType.formatType = qkz_wm::kFormatVideoInfo;
    // Two rectangles of 16 bytes, 16 bytes of rates and frame time, and the 40-byte picture header
    // make 88.
    videoType.formatSize = 88;
    videoType.format = reinterpret_cast<uint8_t*>(videoFormat.get());
    status = videoProps->SetMediaType(&videoType);
    ok = status >= 0;
    if (ok) {
        status = writer->SetInputProps(videoInput, videoProps);
        ok = status >= 0;
    }
}

bool QKZ_WmvWriter::setMetadata() {
    if (!author && !copyright && !title) return ok;
    IWMHeaderInfo* header = nullptr;
    if (ok) {
        void* out = nullptr;
        status = writer->QueryInterface(qkz_wm::kIID_IWMHeaderInfo, &out);
        ok = status >= 0;
        header = static_cast<IWMHeaderInfo*>(out);
    }
    const std::pair<const char16_t*, const std::string*> texts[] = {
        {u"Author", author.get()}, {u"Copyright", copyright.get()}, {u"Title", title.get()}};
    for (const auto& [name, text] : texts) {
        if (!text || !ok) continue;
        char16_t wide[kTextUnits];
        ok = qkz_wm::utf8ToUtf16(*text, wide, kTextUnits);
        if (ok) {
            // Counts up to the terminating zero, which the attribute length includes in bytes:
            // "Demo" has 4 units, so (4 + 1) * 2 = 10.
            size_t units = 0;
            while (wide[units]) ++units;
            status = header->SetAttribute(0, name, WMT_TYPE_STRING, reinterpret_cast<const uint8_t*>(wide),
                                          uint16_t((units + 1) * 2));
            ok = status >= 0;
        }
    }
    if (header) header->Release();
    if (!ok) pushMessage("MPEG->WMF:  check clip metadata" + statusSuffix());
    return ok;
}

// checkSources comes first because it computes the frame size and duration that setVideoInput
// uses. A profile without audio or video leaves that input's properties null, and its setup is
// skipped. A metadata failure leaves two records, setMetadata's and the one pushed here.
bool QKZ_WmvWriter::configure() {
    if (!checkSources()) return false;
    setUpInputs();
    if (audioProps) setAudioInput();
    if (videoProps) setVideoInput();
    if (ok) ok = setMetadata();
    if (!ok) pushMessage("MPEG->WMF:  check configuration" + statusSuffix());
    return ok;
}

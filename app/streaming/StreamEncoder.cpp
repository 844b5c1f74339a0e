/*
 * Encodes pictures and 16-bit sound with FFmpeg and interleaves them into one ASF or RealMedia
 * file. The factory at the end loads the libraries and hands out the working encoder, or one that
 * refuses each call when loading fails. Calls go open, add streams and tags, begin, writes,
 * finish; begin opens the encoders and creates the file, so nothing can be added after it. A
 * picture is converted to YUV 4:2:0 and encoded at once, while sound passes through a resampler
 * and a FIFO that cuts it into encoder frames. Both end in encode, which hands the packets to the
 * container.
 */
#include "app/streaming/StreamEncoder.h"

#include "app/streaming/BgrToYuv.h"

#include <algorithm>
#include <cstring>
#include <vector>
// Last: routes the FFmpeg calls below through the table loaded on first use.
#include "app/streaming/AvCalls.h"

using namespace qkz_stream;

// The result serves as FFmpeg's short name of the output format, so the container is picked by it
// and not by the extension of the path. A value other than kRM gives "asf".
const char* qkzContainerName(Container container) {
    return container == Container::kRM ? "rm" : "asf";
}

// Rows are taken as packed, without padding: 4 x 2 pixels need 24 bytes in BGR and 12 in 4:2:0.
// Zero means an impossible picture, which includes odd sides outside BGR because the chroma planes
// halve both; addVideoStream refuses such a spec on that zero.
int64_t qkz_stream::pictureBytes(PictureFormat format, int width, int height) {
    if (width < 1 || height < 1) return 0;
    if (format == PictureFormat::kBGR24) return int64_t(width) * height * 3;
    if (width % 2 || height % 2) return 0;
    return int64_t(width) * height * 3 / 2;
}

namespace {

std::string avText(int status) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {0};
    av_strerror(status, text, sizeof text);
    return text;
}

// round(a x b / c) for a, b, c >= 0 without overflow.
int64_t mulDivNearest(int64_t a, int64_t b, int64_t c) {
    // A divisor that is not positive gives 0 instead of a division fault.
    if (c <= 0) return 0;
    const __int128 p = static_cast<__int128>(a) * b;
    // Adding half the divisor before the truncating division rounds to nearest: 7 x 1 / 2 gives (7
    // + 1) / 2 = 4. A negative product is negated around the same step, so halves round away from
    // zero on both sides.
    const __int128 q = p >= 0 ? (p + c / 2) / c : -((-p + c / 2) / c);
    return static_cast<int64_t>(q);
}

AVCodecID videoCodecId(VideoCodec codec) {
    switch (codec) {
        case VideoCodec::kWMV1: return AV_CODEC_ID_WMV1;
        case VideoCodec::kWMV2: return AV_CODEC_ID_WMV2;
        case VideoCodec::kRV20: return AV_CODEC_ID_RV20;
    }
    // No encoder is registered under this id, so an unlisted value ends as "video encoder not
    // found" in addVideoStream.
    return AV_CODEC_ID_NONE;
}

AVCodecID audioCodecId(AudioCodec codec) {
    switch (codec) {
        case AudioCodec::kWMAV2: return AV_CODEC_ID_WMAV2;
        case AudioCodec::kAC3: return AV_CODEC_ID_AC3;
        case AudioCodec::kReal144: return AV_CODEC_ID_RA_144;
    }
    return AV_CODEC_ID_NONE;
}

// One struct serves both kinds, and `video` tells which group of fields is in use. It owns what
// its pointers refer to except `stream`, which belongs to the format context and is freed with it;
// the destructor therefore leaves that one alone.
struct Stream {
    AVStream* stream = nullptr;
    AVCodecContext* codec = nullptr;
    AVFrame* frame = nullptr;
    bool video = false;
    // video: a picture of even sides becomes YUV 4:2:0 at its own size (in `planar`, or in the
    // frame itself at the stream's size) and `scale` scales its planes; odd sides, which 4:2:0
    // cannot halve, take `scale` alone from BGR.
    SwsContext* scale = nullptr;
    AVFrame* planar = nullptr;
    bool ownColour = false;
    VideoSpec videoSpec;
    // Starts below zero so that a first picture at time 0 keeps timestamp 0.
    int64_t lastPts = -1;
    // audio
    SwrContext* resample = nullptr;
    AVAudioFifo* fifo = nullptr;
    AudioSpec audioSpec;
    bool started = false;
    int64_t nextPts = 0;  // in samples of the encoded rate
    // One pointer per plane of resampled sound, all into a single block that starts at
    // converted[0]. The destructor must free that block before the pointer array, or its address
    // would be lost.
    uint8_t** converted = nullptr;
    // Counted in samples per channel, not in bytes.
    int convertedCapacity = 0;

    ~Stream() {
        if (converted) {
            av_freep(&converted[0]);
            av_freep(&converted);
        }
        av_audio_fifo_free(fifo);
        swr_free(&resample);
        sws_freeContext(scale);
        av_frame_free(&planar);
        av_frame_free(&frame);
        avcodec_free_context(&codec);
    }
};

// `format` and `begun` carry the state: adding streams and tags needs an open container that has
// not begun, and writing needs one that has begun and not finished. When a step of begin fails,
// `begun` stays false, so writes are refused until abort, which the destructor also runs, releases
// what was built.
class FFmpegStreamEncoder : public StreamEncoder {
public:
    ~FFmpegStreamEncoder() override {
        abort();
        av_packet_free(&packet);
    }

    int open(const std::string& path, Container container) override {
        if (format) return fail(kBadState, "already open");
        // Only the context is made here. The file itself is created in begin, so a refused stream
        // leaves an existing file at that path untouched.
        const int status = avformat_alloc_output_context2(&format, nullptr, qkzContainerName(container), path.c_str());
        if (status < 0 || !format) return fail(status < 0 ? status : kBadState, "cannot open the container: " + avText(status));
        fileName = path;
        return 0;
    }

    int addVideoStream(const VideoSpec& spec) override {
        if (!format || begun) return fail(kBadState, "video stream added out of order");
        // The encoded sides must be even because the encoder is fed 4:2:0. The input sides may be
        // odd for BGR, and pictureBytes rejects odd ones for the planar format.
        if (spec.width < 16 || spec.height < 16 || spec.width > 4096 || spec.height > 4096 || spec.width % 2 ||
            spec.height % 2 || spec.inputWidth < 1 || spec.inputHeight < 1 || spec.inputWidth > 8192 ||
            spec.inputHeight > 8192 || spec.rateNum <= 0 || spec.rateDen <= 0 || spec.bitRate <= 0 ||
            pictureBytes(spec.input, spec.inputWidth, spec.inputHeight) <= 0)
            return fail(kBadArgument, "video stream parameters out of range");
        const AVCodec* encoder = avcodec_find_encoder(videoCodecId(spec.codec));
        if (!encoder) return fail(AVERROR_ENCODER_NOT_FOUND, "video encoder not found");
        auto s = std::make_unique<Stream>();
        s->video = true;
        s->videoSpec = spec;
        s->codec = avcodec_alloc_context3(encoder);
        s->stream = avformat_new_stream(format, nullptr);
        s->frame = av_frame_alloc();
        if (!s->codec || !s->stream || !s->frame) return fail(AVERROR(ENOMEM), "out of memory");
        AVCodecContext* c = s->codec;
        c->width = spec.width;
        c->height = spec.height;
        c->pix_fmt = AV_PIX_FMT_YUV420P;
        // One tick lasts one picture, so the rate is turned upside down: 30000/1001 pictures a
        // second gives a time base of 1001/30000, and the frame rate is that fraction inverted
        // again.
        av_reduce(&c->time_base.num, &c->time_base.den, spec.rateDen, spec.rateNum, 1 << 30);
        c->framerate = AVRational{c->time_base.den, c->time_base.num};
        c->bit_rate = spec.bitRate;
        if (spec.maxBitRate > 0) {
            // Without a ceiling the encoder lets the rate run far past the target at small sizes.
            c->rc_max_rate = spec.maxBitRate;
            // The buffer holds two seconds at the ceiling. The start credit fills part of it
            // beforehand: 500 ms at 100000 bits a second gives 50000 of 200000 bits, and the min
            // keeps a long credit from exceeding the buffer.
            c->rc_buffer_size = spec.maxBitRate * 2;
            if (spec.startCreditMs > 0)
                c->rc_initial_buffer_occupancy =
                    int(std::min<int64_t>(c->rc_buffer_size, int64_t(spec.maxBitRate) * spec.startCreditMs / 1000));
        }
        // Turns the interval into a count of pictures: 4000 ms at 25/1 is 4000 x 25 / 1000 = 100.
        // The max keeps an interval shorter than a picture at 1, and without an interval a key
        // picture comes at least every 12.
        c->gop_size = spec.keyIntervalMs > 0
                          ? std::max<int>(1, int(mulDivNearest(spec.keyIntervalMs, spec.rateNum, spec.rateDen * 1000)))
                          : 12;
        // Without B-frames the pictures leave the encoder in the order they were given, so no
        // reordering of timestamps is needed.
        c->max_b_frames = 0;
        if (spec.sampleAspectNum > 0 && spec.sampleAspectDen > 0)
            av_reduce(&c->sample_aspect_ratio.num, &c->sample_aspect_ratio.den, spec.sampleAspectNum,
                      spec.sampleAspectDen, 255);
        // Such containers keep the codec's setup data in their own header. The flag has to be set
        // before begin opens the encoder, which is when that data is made.
        if (format->oformat->flags & AVFMT_GLOBALHEADER) c->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
        if (!makePictureConversion(*s)) return fail(kBadArgument, "no picture conversion for these sizes");
        s->stream->time_base = c->time_base;
        s->stream->sample_aspect_ratio = c->sample_aspect_ratio;
        s->stream->avg_frame_rate = c->framerate;
        s->stream->r_frame_rate = c->framerate;
        streams.push_back(std::move(s));
        // Video and audio streams share this numbering, and the index is what the write calls
        // expect.
        return int(streams.size()) - 1;
    }

    int addAudioStream(const AudioSpec& spec) override {
        if (!format || begun) return fail(kBadState, "audio stream added out of order");
        if (spec.channels < 1 || spec.channels > 2 || spec.inputChannels < 1 || spec.inputChannels > 2 ||
            spec.sampleRate < 4000 || spec.sampleRate > 96000 || spec.inputSampleRate < 4000 ||
            spec.inputSampleRate > 192000 || spec.bitRate <= 0)
            return fail(kBadArgument, "audio stream parameters out of range");
        const AVCodec* encoder = avcodec_find_encoder(audioCodecId(spec.codec));
        if (!encoder) return fail(AVERROR_ENCODER_NOT_FOUND, "audio encoder not found");
        auto s = std::make_unique<Stream>();
        s->audioSpec = spec;
        s->codec = avcodec_alloc_context3(encoder);
        s->stream = avformat_new_stream(format, nullptr);
        s->frame = av_frame_alloc();
        if (!s->codec || !s->stream || !s->frame) return fail(AVERROR(ENOMEM), "out of memory");
        AVCodecContext* c = s->codec;
        // The encoder's first listed format is taken, and begin sets up the resampler to turn the
        // 16-bit input into it.
        c->sample_fmt = encoder->sample_fmts ? encoder->sample_fmts[0] : AV_SAMPLE_FMT_S16;
        c->sample_rate = spec.sampleRate;
        av_channel_layout_default(&c->ch_layout, spec.channels);
        c->bit_rate = spec.bitRate;
        // One tick is one encoded sample, so nextPts can advance by plain sample counts.
        c->time_base = AVRational{1, spec.sampleRate};
        if (format->oformat->flags & AVFMT_GLOBALHEADER) c->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
        s->stream->time_base = c->time_base;
        streams.push_back(std::move(s));
        return int(streams.size()) - 1;
    }

    int setTag(const std::string& key, const std::string& value) override {
        if (!format || begun) return fail(kBadState, "tag set out of order");
        // Tags are written with the header, hence the check on `begun`. Flags of 0 make a repeated
        // key replace its earlier value, and FFmpeg copies both strings.
        const int status = av_dict_set(&format->metadata, key.c_str(), value.c_str(), 0);
        return status < 0 ? fail(status, "cannot set the tag") : 0;
    }

    int begin() override {
        if (!format || begun || streams.empty()) return fail(kBadState, "nothing to begin");
        for (auto& s : streams) {
            int status = avcodec_open2(s->codec, s->codec->codec, nullptr);
            if (status < 0) return fail(status, std::string("cannot open the encoder ") + s->codec->codec->name + ": " + avText(status));
            // Must follow the opening of the encoder, which fills in the setup data and frame size
            // that the container is told here.
            status = avcodec_parameters_from_context(s->stream->codecpar, s->codec);
            if (status < 0) return fail(status, "cannot describe the stream");
            if (s->video) {
                s->frame->format = s->codec->pix_fmt;
                s->frame->width = s->codec->width;
                s->frame->height = s->codec->height;
            } else {
                AVCodecContext* c = s->codec;
                AVChannelLayout in;
                av_channel_layout_default(&in, s->audioSpec.inputChannels);
                status = swr_alloc_set_opts2(&s->resample, &c->ch_layout, c->sample_fmt, c->sample_rate, &in,
                                             AV_SAMPLE_FMT_S16, s->audioSpec.inputSampleRate, 0, nullptr);
                av_channel_layout_uninit(&in);
                if (status >= 0) status = swr_init(s->resample);
                if (status < 0) return fail(status, "cannot convert the sound: " + avText(status));
                // Room for four encoder frames to start with; the FIFO grows when a write needs
                // more. The max covers encoders that report a frame size of 0.
                s->fifo = av_audio_fifo_alloc(c->sample_fmt, c->ch_layout.nb_channels, std::max(c->frame_size, 1) * 4);
                if (!s->fifo) return fail(AVERROR(ENOMEM), "out of memory");
                s->frame->format = c->sample_fmt;
                s->frame->sample_rate = c->sample_rate;
                status = av_channel_layout_copy(&s->frame->ch_layout, &c->ch_layout);
                if (status < 0) return fail(status, "out of memory");
                // The frame size is known only once the encoder is open, and the buffer allocated
                // below is sized by this count.
                s->frame->nb_samples = frameSamples(*s);
            }
            status = av_frame_get_buffer(s->frame, 0);
            if (status < 0) return fail(status, "out of memory");
        }
        int status = 0;
        // Formats flagged this way do their own output and must not be given a file handle.
        if (!(format->oformat->flags & AVFMT_NOFILE)) {
            status = avio_open(&format->pb, fileName.c_str(), AVIO_FLAG_WRITE);
            if (status < 0) return fail(status, "cannot create " + fileName + ": " + avText(status));
        }
        status = avformat_write_header(format, nullptr);
        if (status < 0) return fail(status, "cannot write the header: " + avText(status));
        // Set only after the header is written, so that no packet can reach the container before
        // it.
        begun = true;
        return 0;
    }

    int writeVideo(int index, const uint8_t* picture, int64_t bytes, int64_t time100ns) override {
        Stream* s = stream(index, true);
        if (!s) return fail(kBadState, "no such video stream");
        const VideoSpec& v = s->videoSpec;
        // The buffer may be larger than a picture but not smaller, since the conversions below
        // read the full height without checking again.
        if (!picture || bytes < pictureBytes(v.input, v.inputWidth, v.inputHeight) || time100ns < 0)
            return fail(kBadArgument, "picture too small");
        // The encoder may still hold a reference to the buffer of the previous picture. This gives
        // the frame a buffer of its own in that case, so that filling it does not alter a picture
        // being encoded.
        int status = av_frame_make_writable(s->frame);
        if (status < 0) return fail(status, "out of memory");
        const int64_t row = int64_t(v.inputWidth) * 3;
        // Bottom-up rows: start at the last stored row and walk back.
        const uint8_t* src[4] = {picture + row * (v.inputHeight - 1), nullptr, nullptr, nullptr};
        const int srcStride[4] = {-int(row), 0, 0, 0};
        if (v.input == PictureFormat::kI420) {
            const int64_t luma = int64_t(v.inputWidth) * v.inputHeight;
            // The planar input is stored top row first: luma, then two chroma planes of a quarter
            // of its size each. At 4 x 2 they start at bytes 0, 8 and 10.
            const uint8_t* planes[4] = {picture, picture + luma, picture + luma + luma / 4, nullptr};
            const int strides[4] = {v.inputWidth, v.inputWidth / 2, v.inputWidth / 2, 0};
            if (s->scale) {
                sws_scale(s->scale, planes, strides, 0, v.inputHeight, s->frame->data, s->frame->linesize);
            } else {
                av_image_copy_plane(s->frame->data[0], s->frame->linesize[0], planes[0], strides[0], v.inputWidth,
                                    v.inputHeight);
                for (int p = 1; p < 3; ++p)
                    av_image_copy_plane(s->frame->data[p], s->frame->linesize[p], planes[p], strides[p],
                                        v.inputWidth / 2, v.inputHeight / 2);
            }
        } else if (s->ownColour) {
            // When the size changes, the colour step writes to the intermediate picture and the
            // scaler fills the frame from it; at equal size it writes straight into the frame.
            AVFrame* to = s->planar ? s->planar : s->frame;
            qkz_stream::bgrToYuv420(src[0], srcStride[0], v.inputWidth, v.inputHeight, to->data[0], to->linesize[0],
                                    to->data[1], to->data[2], to->linesize[1]);
            if (s->planar)
                sws_scale(s->scale, s->planar->data, s->planar->linesize, 0, v.inputHeight, s->frame->data,
                          s->frame->linesize);
        } else {
            sws_scale(s->scale, src, srcStride, 0, v.inputHeight, s->frame->data, s->frame->linesize);
        }
        const AVRational tb = s->codec->time_base;
        // From 100-ns units to ticks of the time base: at 1/25, time 400000 gives 400000 x 25 /
        // 10000000 = 1.
        int64_t pts = mulDivNearest(time100ns, tb.den, int64_t(tb.num) * 10000000);
        // Encoder and container need rising timestamps, yet close times can round to the same
        // tick: at 25 pictures a second, 0 and 100000 both give 0, and the second is moved to 1.
        if (pts <= s->lastPts) pts = s->lastPts + 1;
        s->lastPts = pts;
        s->frame->pts = pts;
        return encode(*s, s->frame);
    }

    int writeAudio(int index, const int16_t* pcm, int samples, int64_t time100ns) override {
        Stream* s = stream(index, false);
        if (!s) return fail(kBadState, "no such audio stream");
        if (!pcm || samples < 0 || time100ns < 0) return fail(kBadArgument, "bad sound block");
        // Only the first block's time is used, as the start of the track: 500000 at 44100 Hz gives
        // sample 2205. Later blocks follow on without a gap, and their times are merely checked
        // for being negative.
        if (!s->started) {
            s->started = true;
            s->nextPts = mulDivNearest(time100ns, s->codec->sample_rate, 10000000);
        }
        const uint8_t* in[1] = {reinterpret_cast<const uint8_t*>(pcm)};
        return resampleAndEncode(*s, in, samples);
    }

    int finish() override {
        if (!begun || finished) return fail(kBadState, "nothing to finish");
        for (auto& s : streams) {
            if (s->video) continue;
            // Null input makes the resampler give up the samples it holds back for its filter.
            // Whole frames are encoded at once, and the rest stays in the FIFO for the short last
            // frame below.
            int status = resampleAndEncode(*s, nullptr, 0);
            if (status < 0) return status;
            const int left = av_audio_fifo_size(s->fifo);
            if (left > 0) {
                status = sendFifoFrame(*s, left);
                if (status < 0) return status;
            }
        }
        // A null frame tells each encoder that its input has ended and brings out its delayed
        // packets. This has to come after the sound left over above and before the trailer.
        for (auto& s : streams) {
            const int status = encode(*s, nullptr);
            if (status < 0) return status;
        }
        int status = av_write_trailer(format);
        if (status < 0) return fail(status, "cannot write the trailer: " + avText(status));
        // Set before the file is closed, so that after a failing close the trailer cannot be
        // written a second time.
        finished = true;
        status = closeFile();
        return status < 0 ? fail(status, "cannot close the file: " + avText(status)) : 0;
    }

    // Closes the file first because freeing the context does not do so. A partly written file
    // stays on disk. A repeated call finds no context and no streams and does nothing, which lets
    // the destructor call it after any outcome.
    void abort() override {
        closeFile();
        streams.clear();
        avformat_free_context(format);
        format = nullptr;
        begun = false;
    }

private:
    int closeFile() {
        // avio_closep also clears the handle, so when abort follows finish the file is not closed
        // twice.
        if (format && format->pb && !(format->oformat->flags & AVFMT_NOFILE)) return avio_closep(&format->pb);
        return 0;
    }

    Stream* stream(int index, bool video) {
        // The one gate for both write calls: a wrong state, an unknown index or a stream of the
        // other kind all give null.
        if (!begun || finished || index < 0 || index >= int(streams.size())) return nullptr;
        Stream* s = streams[size_t(index)].get();
        return s->video == video ? s : nullptr;
    }

    // The colour step at the picture's own size is one pass over its bytes; scaling three 8-bit
    // planes afterwards costs a fraction of scaling packed BGR, whose filter converts every input
    // row inside the scaler.
    static bool makePictureConversion(Stream& s) {
        const VideoSpec& v = s.videoSpec;
        const bool sameSize = v.inputWidth == v.width && v.inputHeight == v.height;
        if (v.input == PictureFormat::kI420) {
            // No scaler is made; its absence tells writeVideo to copy the planes as they are.
            if (sameSize) return true;
            s.scale = sws_getContext(v.inputWidth, v.inputHeight, AV_PIX_FMT_YUV420P, v.width, v.height,
                                     AV_PIX_FMT_YUV420P, SWS_BICUBIC, nullptr, nullptr, nullptr);
            return s.scale != nullptr;
        }
        s.ownColour = v.inputWidth % 2 == 0 && v.inputHeight % 2 == 0;
        if (!s.ownColour) {
            s.scale = sws_getContext(v.inputWidth, v.inputHeight, AV_PIX_FMT_BGR24, v.width, v.height,
                                     AV_PIX_FMT_YUV420P, SWS_BICUBIC, nullptr, nullptr, nullptr);
            return s.scale != nullptr;
        }
        if (sameSize) return true;
        s.scale = sws_getContext(v.inputWidth, v.inputHeight, AV_PIX_FMT_YUV420P, v.width, v.height,
                                 AV_PIX_FMT_YUV420P, SWS_BICUBIC, nullptr, nullptr, nullptr);
        // Made only for BGR of even sides that must change size. Its frame has the input's size,
        // because scaling comes after the colour step.
        s.planar = av_frame_alloc();
        if (!s.scale || !s.planar) return false;
        s.planar->format = AV_PIX_FMT_YUV420P;
        s.planar->width = v.inputWidth;
        s.planar->height = v.inputHeight;
        return av_frame_get_buffer(s.planar, 0) >= 0;
    }

    static int frameSamples(const Stream& s) {
        // A frame size of 0 means the encoder takes blocks of varying length, and 1024 samples are
        // then used.
        return s.codec->frame_size > 0 ? s.codec->frame_size : 1024;
    }

    int resampleAndEncode(Stream& s, const uint8_t** in, int samples) {
        // An upper bound that includes samples still held from earlier calls, so the conversion
        // below can hand over all it has ready.
        const int room = swr_get_out_samples(s.resample, samples);
        if (room < 0) return fail(room, "sound conversion failed");
        if (room > s.convertedCapacity) {
            if (s.converted) {
                av_freep(&s.converted[0]);
                av_freep(&s.converted);
            }
            // Cleared before the allocation, so that a failure does not leave a capacity that
            // vouches for freed memory.
            s.convertedCapacity = 0;
            const int status = av_samples_alloc_array_and_samples(&s.converted, nullptr, s.codec->ch_layout.nb_channels,
                                                                  room, s.codec->sample_fmt, 0);
            if (status < 0) return fail(status, "out of memory");
            s.convertedCapacity = room;
        }
        const int got = swr_convert(s.resample, s.converted, s.convertedCapacity, in, samples);
        if (got < 0) return fail(got, "sound conversion failed: " + avText(got));
        if (got > 0 && av_audio_fifo_write(s.fifo, reinterpret_cast<void**>(s.converted), got) < got)
            return fail(AVERROR(ENOMEM), "out of memory");
        const int n = frameSamples(s);
        // Input blocks need not match encoder frames. With frames of 2048, two blocks of 1500
        // encoded samples send nothing at first, then one frame, and 952 samples wait for the next
        // block.
        while (av_audio_fifo_size(s.fifo) >= n) {
            const int status = sendFifoFrame(s, n);
            if (status < 0) return status;
        }
        return 0;
    }

    // One frame of the encoder's size from the FIFO; a short last frame is padded with silence.
    int sendFifoFrame(Stream& s, int available) {
        const int n = frameSamples(s);
        int status = av_frame_make_writable(s.frame);
        if (status < 0) return fail(status, "out of memory");
        s.frame->nb_samples = n;
        const int got = av_audio_fifo_read(s.fifo, reinterpret_cast<void**>(s.frame->data), std::min(n, available));
        if (got < 0) return fail(got, "sound buffer failed");
        if (got < n)
            av_samples_set_silence(s.frame->data, got, n - got, s.codec->ch_layout.nb_channels, s.codec->sample_fmt);
        s.frame->pts = s.nextPts;
        // Advances by the full frame, padding included, so the timestamps match the samples
        // actually encoded.
        s.nextPts += n;
        return encode(s, s.frame);
    }

    // Sends one frame, or null to end the input, then takes every packet that is ready. One frame
    // may yield no packet or several, so the loop runs until the encoder asks for more input or
    // reports its end; both count as success.
    int encode(Stream& s, AVFrame* frame) {
        int status = avcodec_send_frame(s.codec, frame);
        if (status < 0) return fail(status, "encoding failed: " + avText(status));
        if (!packet) packet = av_packet_alloc();
        if (!packet) return fail(AVERROR(ENOMEM), "out of memory");
        for (;;) {
            status = avcodec_receive_packet(s.codec, packet);
            if (status == AVERROR(EAGAIN) || status == AVERROR_EOF) {
                status = 0;
                break;
            }
            if (status < 0) {
                fail(status, "encoding failed: " + avText(status));
                break;
            }
            // Writing the header may have changed the stream's time base, so packet times in
            // encoder ticks are converted before the container sees them.
            av_packet_rescale_ts(packet, s.codec->time_base, s.stream->time_base);
            packet->stream_index = s.stream->index;
            // The container takes over the packet's data and may hold it back to order the streams
            // by time. The packet comes back blank, ready for the next round.
            status = av_interleaved_write_frame(format, packet);
            if (status < 0) {
                fail(status, "writing failed: " + avText(status));
                break;
            }
        }
        // Drops whatever a failed round left in the packet, since the same one serves the next
        // call.
        av_packet_unref(packet);
        return status;
    }

    AVFormatContext* format = nullptr;
    AVPacket* packet = nullptr;  // reused for every packet
    std::string fileName;
    std::vector<std::unique_ptr<Stream>> streams;
    bool begun = false;
    bool finished = false;
};

// Stands in when the FFmpeg libraries cannot be loaded: every call fails with the reason.
class UnavailableStreamEncoder : public StreamEncoder {
public:
    explicit UnavailableStreamEncoder(std::string reason) : reason(std::move(reason)) {}
    int open(const std::string&, Container) override { return refuse(); }
    int addVideoStream(const VideoSpec&) override { return refuse(); }
    int addAudioStream(const AudioSpec&) override { return refuse(); }
    int setTag(const std::string&, const std::string&) override { return refuse(); }
    int begin() override { return refuse(); }
    int writeVideo(int, const uint8_t*, int64_t, int64_t) override { return refuse(); }
    int writeAudio(int, const int16_t*, int, int64_t) override { return refuse(); }
    int finish() override { return refuse(); }
    void abort() override {}

private:
    // The reason given at construction is reported again on each refused call, so the caller
    // learns it whichever call comes first.
    int refuse() { return fail(kUnavailable, reason); }
    std::string reason;
};

}  // namespace

// Does not return null: a failed load shows up as an error from the first call on the encoder, and
// callers need no separate check.
std::unique_ptr<StreamEncoder> createFFmpegStreamEncoder() {
    std::string why;
    if (!qkz_av::load(&why)) return std::make_unique<UnavailableStreamEncoder>(why);
    return std::make_unique<FFmpegStreamEncoder>();
}

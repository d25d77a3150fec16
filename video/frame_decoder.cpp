#include "video/frame_decoder.h"

#include <climits>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>

extern "C" {
#include <libavutil/imgutils.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

#include "video/av_pointers.h"
#include "video/opencv_files.h"

namespace qm {

struct FrameDecoder::Parts {
    struct FreeScaler {
        void operator()(SwsContext* s) const { sws_freeContext(s); }
    };

    std::optional<VideoPackets> packets;
    AvCodecPtr codec;
    AvFramePtr frame{av_frame_alloc()};    // the frame grabbed last
    AvFramePtr pending{av_frame_alloc()};  // the next grab's, after a move
    std::unique_ptr<SwsContext, FreeScaler> scaler;
    bool alpha = false;  // frames come out in BGRA
    bool has_pending = false;
    bool grabbed = false;
    bool started = false;   // packets were sent
    bool draining = false;  // the end of the stream was sent

    // The next frame the decoder gives into `out`. Before `skip_before` (a
    // presentation time), the frames no other frame refers to are left out.
    bool decode_next(AVFrame* out, long long skip_before) {
        for (;;) {
            const int received = avcodec_receive_frame(codec.get(), out);
            if (received == 0) return true;
            if (received != AVERROR(EAGAIN) || draining) return false;
            if (!send_next(skip_before)) return false;
        }
    }

    bool send_next(long long skip_before) {
        started = true;
        const AVPacket* packet = packets->next();
        if (!packet) {
            draining = true;
            codec->skip_frame = AVDISCARD_DEFAULT;
            return avcodec_send_packet(codec.get(), nullptr) >= 0;
        }
        // The setting goes with the packet to the thread that decodes it.
        codec->skip_frame = packet->pts != AV_NOPTS_VALUE && packet->pts < skip_before
                                ? AVDISCARD_NONREF
                                : AVDISCARD_DEFAULT;
        return avcodec_send_packet(codec.get(), packet) >= 0;
    }
};

namespace {

// VP9 with an alpha side stream, as Matroska and WebM tag it.
bool vp9_with_alpha(const VideoPackets& packets) {
    if (packets.parameters().codec_id != AV_CODEC_ID_VP9) return false;
    const AVDictionaryEntry* mode = av_dict_get(packets.metadata(), "alpha_mode", nullptr, 0);
    return mode && std::strcmp(mode->value, "1") == 0;
}

bool pixels_have_alpha(const AVCodecParameters& given) {
    if (given.codec_id == AV_CODEC_ID_GIF) return false;
    const AVPixFmtDescriptor* pixels = av_pix_fmt_desc_get(static_cast<AVPixelFormat>(given.format));
    return pixels && (pixels->flags & AV_PIX_FMT_FLAG_ALPHA);
}

// The decoder that gives a stream's alpha.
const AVCodec* alpha_decoder_for(const VideoPackets& packets) {
    if (vp9_with_alpha(packets)) return avcodec_find_decoder_by_name("libvpx-vp9");
    if (!pixels_have_alpha(packets.parameters())) return nullptr;
    return avcodec_find_decoder(packets.parameters().codec_id);
}

}  // namespace

bool clip_has_alpha(const std::string& path) {
    const std::optional<VideoPackets> packets = VideoPackets::open(path);
    return packets && (vp9_with_alpha(*packets) || pixels_have_alpha(packets->parameters()));
}

FrameDecoder::FrameDecoder(std::unique_ptr<Parts> parts) : parts_(std::move(parts)) {}
FrameDecoder::~FrameDecoder() = default;

std::unique_ptr<FrameDecoder> FrameDecoder::open(const std::string& path, int threads) {
    return open(MediaSource::file(path), threads);
}

std::unique_ptr<FrameDecoder> FrameDecoder::open(const MediaSource& source, int threads) {
    auto parts = std::make_unique<Parts>();
    if (!parts->frame || !parts->pending) return nullptr;
    parts->packets = VideoPackets::open(source);
    if (!parts->packets) return nullptr;
    const AVCodecParameters* given = &parts->packets->parameters();
    if (given->codec_id != AV_CODEC_ID_H264 || given->video_delay <= 0) return nullptr;
    return open_with(std::move(parts), avcodec_find_decoder(given->codec_id), threads);
}

std::unique_ptr<FrameDecoder> FrameDecoder::open_alpha(const std::string& path, int threads) {
    auto parts = std::make_unique<Parts>();
    if (!parts->frame || !parts->pending) return nullptr;
    parts->packets = VideoPackets::open(path);
    if (!parts->packets) return nullptr;
    const AVCodec* decoder = alpha_decoder_for(*parts->packets);
    parts->alpha = true;
    return open_with(std::move(parts), decoder, threads);
}

std::unique_ptr<FrameDecoder> FrameDecoder::open_as_capture(const std::string& path, int threads,
                                                           CaptureFigures& figures) {
    auto parts = std::make_unique<Parts>();
    if (!parts->frame || !parts->pending) return nullptr;
    parts->packets = VideoPackets::open(path);
    if (!parts->packets) return nullptr;
    const VideoPackets& packets = *parts->packets;
    if (!packets.only_video_stream() || packets.shown_transformed()) return nullptr;
    CaptureFigures f;
    f.fps = packets.average_rate();
    f.width = packets.parameters().width;
    f.height = packets.parameters().height;
    f.frames = packets.stated_frames();
    if (f.frames <= 0 && packets.stated_seconds() > 0)
        f.frames = static_cast<long long>(std::floor(packets.stated_seconds() * f.fps + 0.5));
    if (!(f.fps > 0) || f.width <= 0 || f.height <= 0 || f.frames <= 0) return nullptr;
    const AVCodec* codec = avcodec_find_decoder(packets.parameters().codec_id);
    std::unique_ptr<FrameDecoder> decoder = open_with(std::move(parts), codec, threads);
    if (decoder) figures = f;
    return decoder;
}

std::unique_ptr<FrameDecoder> FrameDecoder::open_with(std::unique_ptr<Parts> parts,
                                                      const AVCodec* decoder, int threads) {
    if (!decoder) return nullptr;
    const AVCodecParameters* given = &parts->packets->parameters();
    parts->codec.reset(avcodec_alloc_context3(decoder));
    if (!parts->codec || avcodec_parameters_to_context(parts->codec.get(), given) < 0)
        return nullptr;
    parts->codec->pkt_timebase = parts->packets->time_base();
    parts->codec->thread_count = threads;
    if (avcodec_open2(parts->codec.get(), decoder, nullptr) < 0) return nullptr;
    return std::unique_ptr<FrameDecoder>(new FrameDecoder(std::move(parts)));
}

bool FrameDecoder::move_to(int index, const FrameTimes& times) {
    Parts& p = *parts_;
    if (!times.steady_through(index)) return false;
    const long long target = times.pts[index];
    long long last = LLONG_MIN;
    if (p.started) {
        // Decoding on from the frame delivered last, which must stand before
        // the frame.
        if (p.has_pending || !p.grabbed) return false;
        last = p.frame->pts;
        if (last == AV_NOPTS_VALUE || last >= target) return false;
    } else {
        if (index == 0) return true;
        const long long step = times.pts[1] - times.pts[0];
        // A key frame's decoding time stands up to the reorder delay before
        // its presentation time; seeking that much further back lands on a
        // key frame shown before the frame. Near the start the stream is
        // read from there.
        const long long seek_to = target - (p.codec->has_b_frames + 1) * step;
        if (seek_to > times.pts[0] && !p.packets->seek_back(seek_to)) return false;
    }
    const int delay = p.codec->has_b_frames;
    for (;;) {
        if (!p.decode_next(p.pending.get(), target)) return false;
        const long long pts = p.pending->pts;
        // Frames come in presentation order; any other order, or a frame
        // after the one sought, and the frames left out may have been
        // counted differently.
        if (pts == AV_NOPTS_VALUE || pts <= last || pts > target) return false;
        last = pts;
        if (pts == target) break;
        av_frame_unref(p.pending.get());
    }
    // A decoder that had to hold more frames back for reordering than the
    // stream announced delivered frames out of order before it noticed.
    if (p.codec->has_b_frames != delay) return false;
    p.has_pending = true;
    return true;
}

bool FrameDecoder::grab() {
    Parts& p = *parts_;
    av_frame_unref(p.frame.get());
    p.grabbed = false;
    if (p.has_pending) {
        av_frame_move_ref(p.frame.get(), p.pending.get());
        p.has_pending = false;
        return p.grabbed = true;
    }
    return p.grabbed = p.decode_next(p.frame.get(), LLONG_MIN);
}

namespace {

// Whether the frame's buffers hold a w x h picture of its pixel format at
// its line sizes. The decoder's coded size follows the last size the
// stream announced, which can be larger than that of a frame it decoded
// before (a damaged stream, or one that changes size while frames wait to
// be reordered); converting that much would read past the frame.
bool holds_picture(const AVFrame& f, int w, int h) {
    const auto format = static_cast<AVPixelFormat>(f.format);
    const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get(format);
    const int planes = av_pix_fmt_count_planes(format);
    if (!desc || planes <= 0) return false;
    for (int p = 0; p < planes; ++p) {
        const int line = av_image_get_linesize(format, w, p);
        if (line < 0 || f.linesize[p] < line || !f.data[p]) return false;
        const int rows = (p == 1 || p == 2) ? AV_CEIL_RSHIFT(h, desc->log2_chroma_h) : h;
        const std::uint8_t* first = f.data[p];
        const std::uint8_t* last = first + static_cast<std::size_t>(f.linesize[p]) * (rows - 1) + line;
        bool inside = false;
        for (const AVBufferRef* b : f.buf)
            if (b && first >= b->data && last <= b->data + b->size) inside = true;
        for (int i = 0; i < f.nb_extended_buf && !inside; ++i) {
            const AVBufferRef* b = f.extended_buf[i];
            if (b && first >= b->data && last <= b->data + b->size) inside = true;
        }
        if (!inside) return false;
    }
    return true;
}

}  // namespace

bool FrameDecoder::retrieve(cv::Mat& out) {
    Parts& p = *parts_;
    if (!p.grabbed) return false;
    const AVFrame& f = *p.frame;
    // As OpenCV converts: the whole coded picture, unscaled, then the
    // picture's own size cut from it.
    int w = p.codec->coded_width, h = p.codec->coded_height;
    if (w < f.width || h < f.height || !holds_picture(f, w, h)) w = f.width, h = f.height;
    // 8-bit 4:2:0 converts row by row, two rows to a row of chroma: where
    // only rows below the picture are cut, an even number of them, the
    // picture's own rows convert to the same bytes straight into the frame.
    const auto format = static_cast<AVPixelFormat>(f.format);
    if (!p.alpha && w == f.width && h > f.height && f.height % 2 == 0 &&
        (format == AV_PIX_FMT_YUV420P || format == AV_PIX_FMT_YUVJ420P))
        h = f.height;
    p.scaler.reset(sws_getCachedContext(p.scaler.release(), w, h,
                                        static_cast<AVPixelFormat>(f.format), w, h,
                                        p.alpha ? AV_PIX_FMT_BGRA : AV_PIX_FMT_BGR24, SWS_BICUBIC,
                                        nullptr, nullptr, nullptr));
    if (!p.scaler) return false;
    cv::Mat coded(h, w, p.alpha ? CV_8UC4 : CV_8UC3);
    uint8_t* planes[4] = {coded.data, nullptr, nullptr, nullptr};
    int steps[4] = {static_cast<int>(coded.step), 0, 0, 0};
    if (sws_scale(p.scaler.get(), f.data, f.linesize, 0, h, planes, steps) <= 0) return false;
    out = coded.cols == f.width && coded.rows == f.height ? coded
                                                          : coded(cv::Rect(0, 0, f.width, f.height)).clone();
    return true;
}

bool gives_first_frame(const std::string& path, const cv::Mat& first, int threads) {
    std::unique_ptr<FrameDecoder> decoder = FrameDecoder::open(path, threads);
    cv::Mat ours;
    if (!decoder || !decoder->read(ours)) return false;
    if (first.size() != ours.size() || first.type() != ours.type()) return false;
    for (int y = 0; y < ours.rows; ++y)
        if (std::memcmp(ours.ptr(y), first.ptr(y), ours.cols * ours.elemSize()) != 0) return false;
    return true;
}

bool same_first_frame_as_opencv(const std::string& path, int threads) {
    cv::Mat theirs;
    return open_capture(path)->read(theirs) && gives_first_frame(path, theirs, threads);
}

}  // namespace qm

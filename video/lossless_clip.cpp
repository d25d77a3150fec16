/*
 * Encodes OpenCV frames with FFV1 and muxes them into a Matroska file through FFmpeg. The
 * constructor sets up the muxer, the encoder and one reusable frame, then writes the header. write
 * copies a picture into that frame and hands it to Parts::encode, which moves the finished packets
 * to the file. finish drains the encoder by the same path before the trailer, so it comes after
 * the last write.
 */
#include "video/lossless_clip.h"

#include <cstring>
#include <stdexcept>

#include <opencv2/imgproc.hpp>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include "video/av_error.h"

namespace qm {

// Complete before the writer's constructor body runs, so an exception thrown there still reaches
// ~Parts, which releases whatever was made so far.
struct LosslessClipWriter::Parts {
    AVFormatContext* output = nullptr;
    AVCodecContext* codec = nullptr;
    AVStream* stream = nullptr;
    AVFrame* frame = nullptr;
    AVPacket* packet = nullptr;
    bool alpha = false;
    bool opened_file = false;
    bool finished = false;
    // Counts frames in units of the codec's time base: at 30000/1001 fps, frame 30 lies at 30 *
    // 1001 / 30000 = 1.001 s.
    long long next_pts = 0;

    // FFmpeg's free functions accept null here. The stream belongs to output and goes with it; pb
    // does not, hence its own close first.
    ~Parts() {
        av_packet_free(&packet);
        av_frame_free(&frame);
        avcodec_free_context(&codec);
        if (output) {
            if (opened_file) avio_closep(&output->pb);
            avformat_free_context(output);
        }
    }

    // Sends a frame (null: the end) and writes every packet that comes out.
    void encode(AVFrame* f) {
        if (int e = avcodec_send_frame(codec, f); e < 0) throw_av_error("cannot encode a frame", e);
        // One frame in may give no packet or several: EAGAIN means the encoder wants more input,
        // EOF that it is drained after the null frame.
        for (;;) {
            const int e = avcodec_receive_packet(codec, packet);
            if (e == AVERROR(EAGAIN) || e == AVERROR_EOF) return;
            if (e < 0) throw_av_error("cannot encode a frame", e);
            // Writing the header may change the stream's time base; with Matroska's milliseconds,
            // pts 3 at 25 fps becomes 120.
            av_packet_rescale_ts(packet, codec->time_base, stream->time_base);
            packet->stream_index = stream->index;
            if (int w = av_interleaved_write_frame(output, packet); w < 0) throw_av_error("cannot write", w);
        }
    }
};

LosslessClipWriter::LosslessClipWriter(const std::string& path, int width, int height, bool alpha,
                                       int fps_num, int fps_den)
    : parts_(std::make_unique<Parts>()) {
    Parts& p = *parts_;
    p.alpha = alpha;
    if (int e = avformat_alloc_output_context2(&p.output, nullptr, "matroska", path.c_str()); e < 0)
        throw_av_error("cannot make " + path, e);
    const AVCodec* ffv1 = avcodec_find_encoder(AV_CODEC_ID_FFV1);
    if (!ffv1) throw std::runtime_error("no FFV1 encoder");
    p.stream = avformat_new_stream(p.output, nullptr);
    p.codec = avcodec_alloc_context3(ffv1);
    p.frame = av_frame_alloc();
    p.packet = av_packet_alloc();
    if (!p.stream || !p.codec || !p.frame || !p.packet) throw std::runtime_error("out of memory");
    p.codec->width = width;
    p.codec->height = height;
    p.codec->pix_fmt = alpha ? AV_PIX_FMT_BGRA : AV_PIX_FMT_BGR0;
    p.codec->time_base = AVRational{fps_den, fps_num};
    p.codec->framerate = AVRational{fps_num, fps_den};
    p.codec->gop_size = 1;  // every frame a key frame: any frame is reached directly
    p.codec->thread_count = 0;
    if (p.output->oformat->flags & AVFMT_GLOBALHEADER) p.codec->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    if (int e = avcodec_open2(p.codec, ffv1, nullptr); e < 0) throw_av_error("cannot start FFV1", e);
    // Copied only after the encoder is open, since opening fills in the extradata that the header
    // stores.
    if (int e = avcodec_parameters_from_context(p.stream->codecpar, p.codec); e < 0)
        throw_av_error("cannot start FFV1", e);
    p.stream->time_base = p.codec->time_base;
    p.stream->avg_frame_rate = p.codec->framerate;
    if (int e = avio_open(&p.output->pb, path.c_str(), AVIO_FLAG_WRITE); e < 0)
        throw_av_error("cannot create " + path, e);
    p.opened_file = true;
    if (int e = avformat_write_header(p.output, nullptr); e < 0) throw_av_error("cannot write " + path, e);
    p.frame->format = p.codec->pix_fmt;
    p.frame->width = width;
    p.frame->height = height;
    if (int e = av_frame_get_buffer(p.frame, 0); e < 0) throw_av_error("out of memory", e);
}

LosslessClipWriter::~LosslessClipWriter() = default;

void LosslessClipWriter::write(const cv::Mat& frame) {
    Parts& p = *parts_;
    if (frame.cols != p.codec->width || frame.rows != p.codec->height ||
        frame.type() != (p.alpha ? CV_8UC4 : CV_8UC3))
        throw std::runtime_error("frame of another size or kind");
    // The encoder may still hold a reference to the last picture's buffer; this swaps in a fresh
    // one then, so it must precede taking data[0].
    if (int e = av_frame_make_writable(p.frame); e < 0) throw_av_error("out of memory", e);
    // Wraps the frame's own memory, with linesize as the step because rows may be padded. Size and
    // type already match, so the copies below fill it in place instead of reallocating.
    cv::Mat target(frame.rows, frame.cols, CV_8UC4, p.frame->data[0],
                   static_cast<std::size_t>(p.frame->linesize[0]));
    if (p.alpha)
        frame.copyTo(target);
    else
        cv::cvtColor(frame, target, cv::COLOR_BGR2BGRA);
    p.frame->pts = p.next_pts++;
    p.encode(p.frame);
}

void LosslessClipWriter::finish() {
    Parts& p = *parts_;
    if (p.finished) return;
    p.finished = true;
    p.encode(nullptr);
    if (int e = av_write_trailer(p.output); e < 0) throw_av_error("cannot finish the clip", e);
    // Closed here rather than left to the destructor, so that an error in the last flush is
    // reported.
    if (int e = avio_closep(&p.output->pb); e < 0) throw_av_error("cannot finish the clip", e);
    p.opened_file = false;
}

}  // namespace qm

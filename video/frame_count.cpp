#include "video/frame_count.h"

#include <memory>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

namespace qm {
namespace {

struct CloseInput {
    void operator()(AVFormatContext* context) const { avformat_close_input(&context); }
};

struct FreePacket {
    void operator()(AVPacket* packet) const { av_packet_free(&packet); }
};

}  // namespace

std::optional<long long> count_video_packets(const std::string& path) {
    AVFormatContext* raw = nullptr;
    if (avformat_open_input(&raw, path.c_str(), nullptr, nullptr) < 0) return std::nullopt;
    const std::unique_ptr<AVFormatContext, CloseInput> input(raw);
    // A raw stream tells its streams only once a few packets are read.
    if (avformat_find_stream_info(input.get(), nullptr) < 0) return std::nullopt;

    int video = -1;
    for (unsigned i = 0; i < input->nb_streams; ++i) {
        const AVStream* stream = input->streams[i];
        if (stream->codecpar->codec_type == AVMEDIA_TYPE_VIDEO &&
            !(stream->disposition & AV_DISPOSITION_ATTACHED_PIC)) {
            video = static_cast<int>(i);
            break;
        }
    }
    if (video < 0) return std::nullopt;
    // Only the video stream's packets are wanted; the demuxer skips the rest.
    for (unsigned i = 0; i < input->nb_streams; ++i)
        if (static_cast<int>(i) != video) input->streams[i]->discard = AVDISCARD_ALL;

    const std::unique_ptr<AVPacket, FreePacket> packet(av_packet_alloc());
    if (!packet) return std::nullopt;
    long long count = 0;
    while (av_read_frame(input.get(), packet.get()) >= 0) {
        if (packet->stream_index == video) ++count;
        av_packet_unref(packet.get());
    }
    return count;
}

}  // namespace qm

#include "video/video_packets.h"

namespace qm {

std::optional<VideoPackets> VideoPackets::open(const std::string& path) {
    AVFormatContext* raw = nullptr;
    if (avformat_open_input(&raw, path.c_str(), nullptr, nullptr) < 0) return std::nullopt;
    VideoPackets packets;
    packets.input_.reset(raw);
    // A raw stream tells its streams only once a few packets are read.
    if (avformat_find_stream_info(raw, nullptr) < 0) return std::nullopt;
    for (unsigned i = 0; i < raw->nb_streams; ++i) {
        const AVStream* stream = raw->streams[i];
        if (stream->codecpar->codec_type == AVMEDIA_TYPE_VIDEO &&
            !(stream->disposition & AV_DISPOSITION_ATTACHED_PIC)) {
            packets.video_ = static_cast<int>(i);
            break;
        }
    }
    if (packets.video_ < 0) return std::nullopt;
    for (unsigned i = 0; i < raw->nb_streams; ++i)
        if (static_cast<int>(i) != packets.video_) raw->streams[i]->discard = AVDISCARD_ALL;
    packets.packet_.reset(av_packet_alloc());
    if (!packets.packet_) return std::nullopt;
    return packets;
}

const AVPacket* VideoPackets::next() {
    for (;;) {
        av_packet_unref(packet_.get());
        if (av_read_frame(input_.get(), packet_.get()) < 0) return nullptr;
        if (packet_->stream_index == video_) return packet_.get();
    }
}

}  // namespace qm

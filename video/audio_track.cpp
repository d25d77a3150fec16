#include "video/audio_track.h"

#include <cstdint>
#include <memory>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include "video/av_pointers.h"
#include "video/media_source.h"

namespace qm {
namespace {

// The packets read before giving up on a first frame, and how far into the
// file (the demuxer passes over the other streams' packets): a track whose
// first packets give nothing, or that starts far into the file, is left to
// the way that tries it whole.
constexpr int MOST_PACKETS = 64;
constexpr std::int64_t MOST_BYTES = std::int64_t{32} << 20;

bool aac_takes(int channels) { return channels >= 1 && channels <= 8 && channels != 7; }

}  // namespace

std::optional<AudioTrack> decodable_audio(const std::string& path) {
    const std::unique_ptr<AVFormatContext, void (*)(AVFormatContext*)> in(
        MediaSource::file(path).open(), close_media_input);
    if (!in) return std::nullopt;
    int index = -1;
    for (unsigned i = 0; i < in->nb_streams; ++i) {
        if (index < 0 && in->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_AUDIO)
            index = static_cast<int>(i);
        else
            in->streams[i]->discard = AVDISCARD_ALL;  // nothing else is read
    }
    if (index < 0) return std::nullopt;
    const AVStream* stream = in->streams[index];
    const AVCodecParameters* parameters = stream->codecpar;
    if (!aac_takes(parameters->ch_layout.nb_channels)) return std::nullopt;
    const AVCodec* decoder = avcodec_find_decoder(parameters->codec_id);
    if (!decoder) return std::nullopt;

    const AvCodecPtr codec(avcodec_alloc_context3(decoder));
    const AvPacketPtr packet(av_packet_alloc());
    const AvFramePtr frame(av_frame_alloc());
    if (!codec || !packet || !frame) return std::nullopt;
    if (avcodec_parameters_to_context(codec.get(), parameters) < 0) return std::nullopt;
    codec->thread_count = 1;
    if (avcodec_open2(codec.get(), decoder, nullptr) < 0) return std::nullopt;

    bool decoded = false;
    for (int read = 0; !decoded && read < MOST_PACKETS && av_read_frame(in.get(), packet.get()) >= 0; ++read) {
        if (packet->stream_index == index && avcodec_send_packet(codec.get(), packet.get()) >= 0)
            decoded = avcodec_receive_frame(codec.get(), frame.get()) >= 0;
        av_packet_unref(packet.get());
        if (in->pb && avio_tell(in->pb) > MOST_BYTES) break;
    }
    if (!decoded || !aac_takes(frame->ch_layout.nb_channels) || frame->nb_samples <= 0) return std::nullopt;

    AudioTrack track;
    if (stream->duration != AV_NOPTS_VALUE && stream->duration > 0) {
        const double start = stream->start_time != AV_NOPTS_VALUE ? static_cast<double>(stream->start_time) : 0.0;
        track.end = (start + static_cast<double>(stream->duration)) * av_q2d(stream->time_base);
    }
    return track;
}

}  // namespace qm

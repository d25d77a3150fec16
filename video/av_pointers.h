// Owning pointers to libavcodec's frames, packets and codec contexts, which
// free them with their own functions.
#pragma once

#include <memory>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
}

namespace qm {

struct FreeAvFrame {
    void operator()(AVFrame* f) const { av_frame_free(&f); }
};
struct FreeAvPacket {
    void operator()(AVPacket* p) const { av_packet_free(&p); }
};
struct FreeAvCodec {
    void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};

using AvFramePtr = std::unique_ptr<AVFrame, FreeAvFrame>;
using AvPacketPtr = std::unique_ptr<AVPacket, FreeAvPacket>;
using AvCodecPtr = std::unique_ptr<AVCodecContext, FreeAvCodec>;

}  // namespace qm

// Feeds arbitrary bytes, as a clip in memory, to the packet reader and the
// frame decoder: opening, the key frame index, reading packets, moving back,
// decoding frames and moving ahead. Anything may fail, nothing may crash, and
// what is delivered must be consistent.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include <opencv2/core.hpp>

#include "video/frame_decoder.h"
#include "video/media_source.h"
#include "video/video_packets.h"

namespace {

// Packets and frames looked at per input: enough to pass the first key
// frames and a reordering, few enough to stay quick.
constexpr int kPackets = 48;
constexpr int kFrames = 6;

void require(bool condition) {
    if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto source = qm::MediaSource::memory(std::span(data, size));

    qm::FrameTimes times;
    if (auto packets = qm::VideoPackets::open(source)) {
        const std::vector<int> keys = packets->indexed_key_frames();
        require(std::is_sorted(keys.begin(), keys.end()));
        for (int key : keys) require(key >= 0);
        times.time_base = packets->time_base();
        for (int i = 0; i < kPackets; ++i) {
            const AVPacket* packet = packets->next();
            if (!packet) break;
            require(packet->size >= 0 && (packet->size == 0 || packet->data));
            if (packet->pts != AV_NOPTS_VALUE) times.pts.push_back(packet->pts);
        }
        std::sort(times.pts.begin(), times.pts.end());
        if (!times.pts.empty() && packets->seek_back(times.pts.front())) packets->next();
    }

    if (auto decoder = qm::FrameDecoder::open(source, 1)) {
        cv::Mat frame;
        for (int i = 0; i < kFrames && decoder->read(frame); ++i)
            require(frame.type() == CV_8UC3 && !frame.empty());
    }
    // Moving ahead from a fresh decoder, to the last frame whose time the
    // packets read name.
    long long target = static_cast<long long>(times.pts.size()) - 1;
    while (target > 0 && !times.steady_through(target)) --target;
    if (target > 0 && target < kPackets) {
        if (auto decoder = qm::FrameDecoder::open(source, 1)) {
            cv::Mat frame;
            if (decoder->move_to(static_cast<int>(target), times) && decoder->read(frame))
                require(frame.type() == CV_8UC3 && !frame.empty());
        }
    }
    return 0;
}

#include "video/frame_seek.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <vector>

#include "video/video_packets.h"

namespace qm {
namespace {

struct PacketTimes {
    AVRational time_base{0, 1};
    std::vector<long long> pts;  // in time-base units, in file order
};

// The first video stream's time base and the presentation times of its
// first `count` packets, read without decoding. Nothing when the file
// cannot be read as a container, holds no video stream, a packet has no
// time, or stop is requested.
std::optional<PacketTimes> packet_times(const std::string& path, long long count,
                                        std::stop_token stop) {
    std::optional<VideoPackets> packets = VideoPackets::open(path);
    if (!packets) return std::nullopt;
    PacketTimes times;
    times.time_base = packets->time_base();
    if (times.time_base.num <= 0 || times.time_base.den <= 0) return std::nullopt;
    while (static_cast<long long>(times.pts.size()) < count) {
        const AVPacket* packet = packets->next();
        if (!packet) break;
        if (packet->pts == AV_NOPTS_VALUE || stop.stop_requested()) return std::nullopt;
        times.pts.push_back(packet->pts);
    }
    return times;
}

}  // namespace

bool seek_to_frame(cv::VideoCapture& reader, const std::string& path, long long index,
                   std::stop_token stop) {
    if (index <= 0) return false;
    // Frames come out of the decoder at most a few dozen packets after they
    // go in, so the packets up to index + 64 hold every frame up to index.
    std::optional<PacketTimes> times = packet_times(path, index + 64, stop);
    if (!times || stop.stop_requested()) return false;

    // Frames in presentation order; frame i must sit at first + i * step for
    // every i up to `index`, so that no frame before it is missing or extra.
    std::vector<long long>& pts = times->pts;
    if (static_cast<long long>(pts.size()) <= index) return false;
    std::sort(pts.begin(), pts.end());
    const long long step = pts[1] - pts[0];
    if (step <= 0) return false;
    for (long long i = 0; i <= index; ++i)
        if (pts[i] != pts[0] + i * step) return false;

    // The reader moves to the frame before `index` and decodes it; its
    // number and time must then be those of that frame. (Right after a move
    // the reader's time is not yet the frame's.)
    const long long before = index - 1;
    if (before > 0 && !reader.set(cv::CAP_PROP_POS_FRAMES, static_cast<double>(before)))
        return false;
    if (!reader.grab()) return false;
    if (std::llround(reader.get(cv::CAP_PROP_POS_FRAMES)) != index) return false;
    const double step_ms = 1000.0 * static_cast<double>(step) * av_q2d(times->time_base);
    const double expected_ms = static_cast<double>(before) * step_ms;
    return std::fabs(reader.get(cv::CAP_PROP_POS_MSEC) - expected_ms) < step_ms / 2;
}

}  // namespace qm

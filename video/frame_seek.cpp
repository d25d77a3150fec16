#include "video/frame_seek.h"

#include <cmath>
#include <optional>

#include "video/video_packets.h"

namespace qm {

bool seek_to_frame(cv::VideoCapture& reader, const std::string& path, long long index,
                   std::stop_token stop) {
    if (index <= 0) return false;
    // Frames come out of the decoder at most a few dozen packets after they
    // go in, so the packets up to index + 64 hold every frame up to index.
    std::optional<FrameTimes> times = read_frame_times(path, index + 64, stop);
    if (!times || stop.stop_requested()) return false;
    // No frame before `index` may be missing or extra.
    if (!times->steady_through(index)) return false;
    const long long step = times->pts[1] - times->pts[0];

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

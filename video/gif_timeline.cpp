#include "video/gif_timeline.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace qm {

namespace {

constexpr int kDefaultFrameMs = 100;
constexpr double kMinFps = 10.0;
constexpr double kMaxFps = 30.0;
constexpr double kMaxTargetSeconds = 3600.0;

int effective_duration(int ms) { return ms > 0 ? ms : kDefaultFrameMs; }

}  // namespace

GifOutputPlan gif_output_frame_indices(const std::vector<int>& durations_ms, double target_seconds) {
    if (durations_ms.empty()) throw std::runtime_error("No frames found in GIF");
    if (!(target_seconds > 0.0) || !(target_seconds <= kMaxTargetSeconds))
        throw std::invalid_argument("Invalid target duration");

    std::int64_t sum_ms = 0;
    for (int d : durations_ms) sum_ms += effective_duration(d);
    const double clip_seconds = static_cast<double>(sum_ms) / 1000.0;
    const double mean_ms = static_cast<double>(sum_ms) / static_cast<double>(durations_ms.size());
    const double gif_fps = 1000.0 / mean_ms;

    GifOutputPlan plan;
    plan.fps = std::max(kMinFps, std::min(kMaxFps, gif_fps));
    plan.loops = static_cast<int>(std::max(1.0, std::ceil(target_seconds / clip_seconds)));
    plan.total_frames = static_cast<int>(target_seconds * plan.fps);

    // Every entry starts before the target time; building stops as soon as
    // the running time reaches it, in whichever loop that happens.
    const double target_ms = target_seconds * 1000.0;
    std::int64_t t = 0;
    bool reached = false;
    for (int loop = 0; loop < plan.loops && !reached; ++loop) {
        for (std::size_t i = 0; i < durations_ms.size(); ++i) {
            plan.timeline.push_back({t, static_cast<int>(i)});
            t += effective_duration(durations_ms[i]);
            if (static_cast<double>(t) >= target_ms) {
                reached = true;
                break;
            }
        }
    }

    // Output frame k shows the last entry starting at or before k / fps
    // seconds. The time is computed with the division first, exactly so:
    // at 70 ms frames some times land a hair below a frame's start and keep
    // the earlier frame. Times only grow, so the scan resumes where the
    // previous frame's scan stopped.
    plan.frame_indices.reserve(static_cast<std::size_t>(plan.total_frames));
    std::size_t next = 0;
    int shown = 0;
    for (int k = 0; k < plan.total_frames; ++k) {
        const double tau = static_cast<double>(k) / plan.fps * 1000.0;
        while (next < plan.timeline.size() && static_cast<double>(plan.timeline[next].start_ms) <= tau) {
            shown = plan.timeline[next].frame;
            ++next;
        }
        plan.frame_indices.push_back(shown);
    }
    return plan;
}

}  // namespace qm

// The looped timeline of a GIF clip: which GIF frame each output frame shows.
#pragma once

#include <cstdint>
#include <vector>

namespace qm {

struct GifTimelineEntry {
    std::int64_t start_ms = 0;  // whole milliseconds from the start of the clip
    int frame = 0;              // GIF frame index
};

struct GifOutputPlan {
    double fps = 0.0;        // output rate, 10 to 30 frames per second, fraction kept
    int total_frames = 0;    // output frames: target × fps, truncated
    int loops = 0;           // passes over the GIF the timeline may take
    std::vector<GifTimelineEntry> timeline;
    std::vector<int> frame_indices;  // GIF frame shown by each output frame
};

// Plans the output of a GIF whose frames last durations_ms (0 or less counts
// as 100 ms) for a clip of target_seconds. Throws std::runtime_error("No frames
// found in GIF") for an empty list and std::invalid_argument for a target that
// is not a positive number of at most an hour.
GifOutputPlan gif_output_frame_indices(const std::vector<int>& durations_ms, double target_seconds);

}  // namespace qm

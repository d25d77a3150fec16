// GIF input: decoding animated GIFs and turning them into looping clips.
#pragma once

#include <string>
#include <vector>

#include <opencv2/core.hpp>

namespace qm {

// Every frame as the full RGB picture shown at that point of the animation,
// with its display duration in milliseconds (100 when none or 0 is stated).
struct DecodedGif {
    std::vector<cv::Mat> frames;  // CV_8UC3, RGB order
    std::vector<int> durations_ms;
};

// Decodes a GIF file; throws std::runtime_error with a description on failure.
DecodedGif decode_gif(const std::string& path);

struct GifConversion {
    int total_frames = 0;
    int width = 0;
    int height = 0;
    double fps = 0.0;
    bool alpha = false;  // the GIF leaves pixels transparent: a lossless clip with alpha
};

// Writes a looping "mp4v" clip of target_duration seconds; a GIF that leaves
// pixels transparent becomes a lossless clip with alpha (FFV1 in Matroska)
// instead. Throws std::runtime_error with a description on failure.
GifConversion convert_gif_to_video(const std::string& gif_path, const std::string& output_path,
                                   double target_duration);

}  // namespace qm

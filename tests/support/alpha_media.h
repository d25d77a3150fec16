// Test media with transparency, made on the spot with ffmpeg from frames
// drawn here.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

namespace qm::test {

// BGRA frames (straight alpha): a fully transparent background holding a
// disc with anti-aliased edges that moves a few pixels per frame, coloured
// by a gradient, and a half-transparent band along the bottom.
std::vector<cv::Mat> alpha_fixture(int width, int height, int frames);

// Writes the frames through ffmpeg: `args` are the encoder's options (codec,
// pixel format), the container follows the file name. Throws when ffmpeg
// fails.
void write_alpha_clip(const std::filesystem::path& path, const std::vector<cv::Mat>& frames,
                      const std::vector<std::string>& args, const std::string& fps = "25");

// Every frame of the clip as ffmpeg itself decodes it to BGRA, with the
// named decoder when one is given (libvpx-vp9 for WebM with alpha).
std::vector<cv::Mat> ffmpeg_bgra_frames(const std::filesystem::path& path,
                                        const std::string& decoder = "");

// The largest difference of one channel (0 to 3) between two frame lists
// of the same length and sizes; -1 where they differ in either.
int channel_difference(const std::vector<cv::Mat>& a, const std::vector<cv::Mat>& b, int channel);

}  // namespace qm::test

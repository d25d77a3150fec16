// Test media made on the spot with ffmpeg.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

namespace qm::test {

struct ClipSpec {
    int width = 320;
    int height = 240;
    int frames = 30;
    std::string fps = "25";          // any ffmpeg rate, such as "30000/1001"
    bool audio = false;               // a sine tone track
    std::string pattern = "testsrc";  // lavfi source: testsrc, testsrc2, smptebars, mandelbrot...
    // libx264 (yuv420p), mpeg4, or ffv1 (bgr0 in Matroska: lossless RGB
    // that every reader decodes to the same pixels)
    std::string codec = "libx264";
    int keyint = 0;                   // frames from key frame to key frame; 0: the encoder's own
    // The source's own options before its size, such as "c=0xAC3E2C" for a
    // flat "color" source.
    std::string source_options;
    // Filters after the source, such as ",format=rgb24,scale=..." to encode
    // its pictures with a chosen matrix and range.
    std::string filters;
    // More encoder options after the codec's own: a pixel format, colour tags.
    std::vector<std::string> output_args;
};

// Writes a clip; throws when ffmpeg fails. The container follows the file
// name's extension (.h264 gives a raw H.264 stream without a container).
void make_clip(const std::filesystem::path& path, const ClipSpec& spec = {});

// Every frame of a clip, decoded with OpenCV as the service decodes it.
std::vector<cv::Mat> decode_frames(const std::filesystem::path& path);

// The ffmpeg and ffprobe programs of the machine.
std::string ffmpeg_program();
std::string ffprobe_program();

}  // namespace qm::test

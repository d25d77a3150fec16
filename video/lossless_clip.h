// Clips written losslessly in-process: FFV1 in Matroska, from BGR or BGRA
// frames, which OpenCV's reader and the alpha decoder give back exactly.
#pragma once

#include <memory>
#include <string>

#include <opencv2/core.hpp>

namespace qm {

class LosslessClipWriter {
public:
    // A clip of width x height at fps frames per second (a rational
    // num/den); with alpha the frames are BGRA (stored as "bgra"), else BGR
    // (stored as "bgr0"). Throws std::runtime_error when the file cannot be
    // made.
    LosslessClipWriter(const std::string& path, int width, int height, bool alpha, int fps_num,
                       int fps_den);
    ~LosslessClipWriter();
    LosslessClipWriter(const LosslessClipWriter&) = delete;
    LosslessClipWriter& operator=(const LosslessClipWriter&) = delete;

    // Appends a frame of the clip's size and kind; throws on failure.
    void write(const cv::Mat& frame);
    // Completes the file; throws on failure. Without it the file is left
    // unfinished.
    void finish();

private:
    struct Parts;
    std::unique_ptr<Parts> parts_;
};

}  // namespace qm

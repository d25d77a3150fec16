// The reader of a clip's frames for a render: OpenCV's capture, which also
// tells the clip's figures, or for a clip with alpha the frame decoder's
// BGRA frames.
#pragma once

#include <memory>
#include <string>

#include <opencv2/videoio.hpp>

#include "video/frame_decoder.h"
#include "video/video_backend.h"

namespace qm {

struct ClipReader {
    cv::VideoCapture capture;
    std::unique_ptr<FrameDecoder> alpha;  // frames with alpha, when opened for them

    bool open(const std::string& path) { return capture.open(path, VIDEO_BACKEND); }
    bool isOpened() const { return capture.isOpened(); }
    double get(int property) const { return capture.get(property); }
    bool grab() { return alpha ? alpha->grab() : capture.grab(); }
    bool read(cv::Mat& frame) { return alpha ? alpha->read(frame) : capture.read(frame); }
    void release() {
        alpha.reset();
        capture.release();
    }
};

}  // namespace qm

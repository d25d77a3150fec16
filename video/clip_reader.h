// The reader of a clip's frames for a render: OpenCV's capture, which also
// tells the clip's figures, for a clip with alpha the frame decoder's BGRA
// frames, or the images of an image sequence.
#pragma once

#include <memory>
#include <string>

#include <opencv2/videoio.hpp>

#include "video/frame_decoder.h"
#include "video/sequence_reader.h"
#include "video/video_backend.h"

namespace qm {

struct ClipReader {
    cv::VideoCapture capture;
    std::unique_ptr<FrameDecoder> alpha;  // frames with alpha, when opened for them
    std::unique_ptr<SequenceReader> sequence;  // an image sequence's frames

    bool open(const std::string& path) { return capture.open(path, VIDEO_BACKEND); }
    bool isOpened() const { return capture.isOpened(); }
    double get(int property) const { return capture.get(property); }
    bool grab() { return sequence ? sequence->grab() : alpha ? alpha->grab() : capture.grab(); }
    bool read(cv::Mat& frame) {
        return sequence ? sequence->read(frame) : alpha ? alpha->read(frame) : capture.read(frame);
    }
    void release() {
        sequence.reset();
        alpha.reset();
        capture.release();
    }
};

}  // namespace qm

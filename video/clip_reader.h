// The reader of a clip's frames for a render: the frame decoder's, where it
// gives the frames and figures OpenCV's capture would
// (FrameDecoder::open_as_capture), else OpenCV's capture, which also tells
// the clip's figures; for a clip with alpha the frame decoder's BGRA frames;
// or the images of an image sequence.
#pragma once

#include <memory>
#include <string>

#include <opencv2/videoio.hpp>

#include "video/frame_decoder.h"
#include "video/opencv_files.h"
#include "video/sequence_reader.h"

namespace qm {

struct ClipReader {
    std::unique_ptr<cv::VideoCapture> capture;  // made by open
    // The frame decoder's frames: BGR in place of the capture's, or with
    // alpha when opened for them.
    std::unique_ptr<FrameDecoder> decoder;
    std::unique_ptr<SequenceReader> sequence;  // an image sequence's frames

    bool open(const std::string& path) {
        capture = open_capture(path);
        return capture->isOpened();
    }
    bool isOpened() const { return capture && capture->isOpened(); }
    double get(int property) const { return capture ? capture->get(property) : 0; }
    bool grab() {
        return sequence ? sequence->grab() : decoder ? decoder->grab() : capture && capture->grab();
    }
    bool read(cv::Mat& frame) {
        return sequence ? sequence->read(frame)
               : decoder ? decoder->read(frame)
                         : capture && capture->read(frame);
    }
    void release() {
        sequence.reset();
        decoder.reset();
        capture.reset();
    }
};

}  // namespace qm

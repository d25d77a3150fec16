// Moving a decoder to a frame without decoding the frames before it, only
// where the move is provably exact.
#pragma once

#include <stop_token>
#include <string>

#include <opencv2/videoio.hpp>

namespace qm {

// Positions `reader`, just opened on `path`, so that its next frame is frame
// `index` in decode-and-count order (the order in which reading from the start
// delivers frames). That holds when the first video stream's packets, read
// from the container without decoding, have presentation times that step by
// one constant interval from the first frame through frame `index`: then a
// frame's time names its index alone. The reader seeks to the frame before
// `index` by its number, decodes it, and must then report that frame's
// number and time. Returns false when any of this fails or stop is
// requested; the reader's position is then unknown and the caller reopens it.
bool seek_to_frame(cv::VideoCapture& reader, const std::string& path, long long index,
                   std::stop_token stop = {});

}  // namespace qm

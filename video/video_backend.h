// The one OpenCV backend through which every clip is read and written.
#pragma once

#include <opencv2/videoio.hpp>

namespace qm {

// OpenCV's FFmpeg backend, and no other. Left to choose, OpenCV tries each
// backend it was built with in turn whenever FFmpeg refuses a file (a clip
// removed, unreadable or not a video). Two of those fallbacks opened at once
// from two threads crash the process: the camera backend's device search
// loads its drivers without a lock. GStreamer also takes a name that holds
// "!" as a pipeline to build and run. FFmpeg is what reads every clip that
// opens at all, so naming it changes no frame.
inline constexpr int VIDEO_BACKEND = cv::CAP_FFMPEG;

}  // namespace qm

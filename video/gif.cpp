#include "video/gif.h"

#include <stdexcept>

#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include "video/gif_decoder.h"
#include "video/video_backend.h"

namespace qm {

GifConversion convert_gif_to_video(const std::string& gif_path, const std::string& output_path,
                                   double target_duration) {
    GifClip clip = load_gif_clip(GifSource::file(gif_path), target_duration);

    cv::VideoWriter writer(output_path, VIDEO_BACKEND, cv::VideoWriter::fourcc('m', 'p', '4', 'v'),
                           clip.plan.fps, cv::Size(clip.width, clip.height), true);
    // A clip nobody could read later is a failed conversion, not a success.
    if (!writer.isOpened()) throw std::runtime_error("Could not open a video writer for " + output_path);

    cv::Mat bgr;
    for (int index : clip.plan.frame_indices) {
        cv::cvtColor(clip.pictures[static_cast<std::size_t>(index)], bgr, cv::COLOR_RGB2BGR);
        writer.write(bgr);
    }
    writer.release();
    return {clip.plan.total_frames, clip.width, clip.height, clip.plan.fps};
}

}  // namespace qm

#include "video/gif.h"

#include <stdexcept>

extern "C" {
#include <libavutil/rational.h>
}
#include <opencv2/imgproc.hpp>

#include "video/gif_decoder.h"
#include "video/lossless_clip.h"
#include "video/opencv_files.h"

namespace qm {

GifConversion convert_gif_to_video(const std::string& gif_path, const std::string& output_path,
                                   double target_duration) {
    GifClip clip = load_gif_clip(GifSource::file(gif_path), target_duration);
    if (clip.transparent) {
        // Transparent pixels: a lossless clip with alpha (colour where the
        // GIF shows none is the canvas's, hidden under alpha 0).
        const AVRational rate = av_d2q(clip.plan.fps, 1 << 20);
        LosslessClipWriter writer(output_path, clip.width, clip.height, true, rate.num, rate.den);
        cv::Mat bgra;
        for (int index : clip.plan.frame_indices) {
            const auto i = static_cast<std::size_t>(index);
            cv::cvtColor(clip.pictures[i], bgra, cv::COLOR_RGB2BGRA);
            cv::insertChannel(clip.coverage[i], bgra, 3);
            writer.write(bgra);
        }
        writer.finish();
        return {clip.plan.total_frames, clip.width, clip.height, clip.plan.fps, true};
    }

    const std::unique_ptr<cv::VideoWriter> made = open_writer(
        output_path, fourcc('m', 'p', '4', 'v'), clip.plan.fps, cv::Size(clip.width, clip.height), true);
    cv::VideoWriter& writer = *made;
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

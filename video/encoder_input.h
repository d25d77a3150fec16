// How the chain's frames reach a streaming encoder: the pixels the pipe
// carries and the conversion that makes them, done on the render's own
// threads with the filters the encoder would otherwise run on its side.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "video/colour.h"
#include "video/output_formats.h"

namespace qm {

struct EncoderInput {
    // The chain's frames' pixel format: "bgr24", or "bgra" for frames with
    // alpha.
    std::string frame_format = "bgr24";
    // The raw frames' pixel format as ffmpeg names it ("-pix_fmt" of the
    // input): frame_format for the chain's frames as they are, else the
    // encoder's own pixel format.
    std::string pixel_format = "bgr24";
    // The libavfilter graph from the chain's frames to pixel_format, as
    // ffmpeg would build it from the encoder's options (its scale filters
    // bicubic); empty for bgr24.
    std::string filter;
    // Encoder options after the raw input and the format's own video
    // options: the colour filter when the encoder converts, and the labels.
    std::vector<std::string> encoder_args;

    bool converts() const { return !filter.empty(); }
};

// The input of a format's encoder for a source. The conversion moves to our
// side where the format's pixel format takes fewer bytes a frame than BGR
// (8-bit 4:2:0 takes half): the pipe then carries less, and the conversion,
// which ffmpeg runs on one thread, runs on every chain thread at once. The
// formats kept in RGB (GIF, the lossless frames) and the deeper ones get the
// chain's frames as they are. `channels` is the chain's frames' (3, or 4
// with alpha).
EncoderInput encoder_input(const SourceColour& source, const OutputFormat& format,
                           int channels = 3);

// Converts frames of one size by an EncoderInput's filter. Not safe to share
// between threads: each thread makes its own.
class EncoderPixels {
public:
    EncoderPixels(const EncoderInput& input, int width, int height);
    ~EncoderPixels();
    EncoderPixels(const EncoderPixels&) = delete;
    EncoderPixels& operator=(const EncoderPixels&) = delete;

    // The 8-bit frame's pixels (BGR, or BGRA) as the pipe carries them: the
    // planes one after the other without padding, in one continuous row.
    // Throws for a frame of another size or kind, or when the filters fail.
    cv::Mat operator()(const cv::Mat& frame);

    // Bytes of one converted frame.
    std::size_t frame_bytes() const;

    struct Graph;

private:
    std::unique_ptr<Graph> graph_;  // none where the conversion is our own
    bool own_ = false;  // untagged BGR into 8-bit 4:2:0: bgr_to_yuv420p
    int width_ = 0;
    int height_ = 0;
};

}  // namespace qm

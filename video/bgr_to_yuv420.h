// libswscale's unscaled conversion of 8-bit BGR to 8-bit 4:2:0 (BT.601,
// limited range: what ffmpeg's "format=yuv420p" makes of an untagged BGR
// frame of even size), on the calling thread, several times faster.
//
// libswscale (FFmpeg 5.1 on x86-64) converts such frames in two ways. Its C
// code, which it runs for the first two rows and the last two, takes each
// 2 x 2 block's chroma from the block's top left pixel and every sample in
// one sum (15-bit coefficients, one shift). Its MMX code, which converts the
// rows between, shifts twice (8 bits, then 7) and takes the chroma from the
// block's mean, made by rounded averages: the two rows, then the two
// columns. Both are reproduced here exactly.
#pragma once

#include <cstdint>

#include <opencv2/core.hpp>

namespace qm {

// Whether this processor runs the conversion (AVX2; nothing elsewhere).
bool bgr_to_yuv420p_available();

// Converts the CV_8UC3 frame of even width and height into `out`: the Y
// plane, then U, then V, without padding (width x height x 3 / 2 bytes).
// Only where bgr_to_yuv420p_available().
void bgr_to_yuv420p(const cv::Mat& bgr, std::uint8_t* out);

}  // namespace qm

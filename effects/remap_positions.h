// What both bilinear remaps share with cv::remap before they sample: the
// source frame as bytes, a map position taken to 1/32 of a pixel, and the
// four neighbours it falls between.
#pragma once

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstddef>
#include <cstdint>

#include <opencv2/core/base.hpp>

namespace qm::remap {

struct Source {
    const std::uint8_t* base;
    std::size_t step;
    int w, h;
};

// x * 32 rounded to nearest (ties to even) as a 32-bit integer; positions
// out of range or not a number give INT_MIN, as the processor's conversion
// that cv::remap uses does.
inline int fixed_position(float x) {
    const float v = x * 32.0f;
    if (!(v >= -2147483648.0f && v < 2147483648.0f)) return INT_MIN;
    return static_cast<int>(std::lrint(v));
}

inline int saturate_short(int v) { return std::clamp(v, -32768, 32767); }

// The 2 x 2 pixels that cv::remap's bilinear sampling with BORDER_REFLECT
// reads for a position: rows `above` and `below`, columns x0 and x1 (in
// pixels), and the position's fractions past x0 and the upper row, in 32nds.
struct Neighbourhood {
    const std::uint8_t* above;
    const std::uint8_t* below;
    int x0, x1;
    std::int32_t fx, fy;
};

inline Neighbourhood neighbourhood(const Source& s, float mx, float my) {
    const int px = fixed_position(mx), py = fixed_position(my);
    const int ix = saturate_short(px >> 5), iy = saturate_short(py >> 5);
    const int y0 = cv::borderInterpolate(iy, s.h, cv::BORDER_REFLECT);
    const int y1 = cv::borderInterpolate(iy + 1, s.h, cv::BORDER_REFLECT);
    return {s.base + static_cast<std::size_t>(y0) * s.step, s.base + static_cast<std::size_t>(y1) * s.step,
            cv::borderInterpolate(ix, s.w, cv::BORDER_REFLECT),
            cv::borderInterpolate(ix + 1, s.w, cv::BORDER_REFLECT), px & 31, py & 31};
}

}  // namespace qm::remap

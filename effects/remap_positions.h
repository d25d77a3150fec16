// What both bilinear remaps share with cv::remap before they sample: the
// source frame as bytes, and a map position taken to 1/32 of a pixel.
#pragma once

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstddef>
#include <cstdint>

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

}  // namespace qm::remap

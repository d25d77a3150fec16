#include "effects/alpha.h"

#include <atomic>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>

#include "effects/bands.h"

namespace qm {

bool has_alpha(const cv::Mat& frame) { return frame.channels() == 4; }

namespace {

// Whether every alpha byte of a row of w pixels is 255: the AND of all
// pixels, as 32-bit words, has its alpha byte set.
bool row_is_opaque(const std::uint8_t* row, int w) {
    std::uint32_t all = 0xffffffffu;
    int x = 0;
    for (; x + 8 <= w; x += 8) {
        std::uint32_t p[8];
        std::memcpy(p, row + 4 * x, sizeof p);
        all &= p[0] & p[1] & p[2] & p[3] & p[4] & p[5] & p[6] & p[7];
    }
    for (; x < w; ++x) {
        std::uint32_t p;
        std::memcpy(&p, row + 4 * x, sizeof p);
        all &= p;
    }
    std::uint8_t bytes[4];
    std::memcpy(bytes, &all, sizeof bytes);
    return bytes[3] == 0xff;
}

}  // namespace

bool is_opaque(const cv::Mat& frame) {
    if (!has_alpha(frame)) return true;
    std::atomic<bool> opaque{true};
    for_each_band(frame.rows, [&](int y0, int y1) {
        for (int y = y0; y < y1 && opaque.load(std::memory_order_relaxed); ++y)
            if (!row_is_opaque(frame.ptr<std::uint8_t>(y), frame.cols))
                opaque.store(false, std::memory_order_relaxed);
    });
    return opaque.load();
}

void check_frame(const cv::Mat& frame, const char* what) {
    if (frame.empty() || (frame.type() != CV_8UC3 && frame.type() != CV_8UC4))
        throw std::invalid_argument(std::string(what) +
                                    " needs a non-empty 8-bit frame of 3 or 4 channels");
}

}  // namespace qm

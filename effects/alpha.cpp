#include "effects/alpha.h"

#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>

namespace qm {

bool has_alpha(const cv::Mat& frame) { return frame.channels() == 4; }

bool is_opaque(const cv::Mat& frame) {
    if (!has_alpha(frame)) return true;
    const int w = frame.cols;
    for (int y = 0; y < frame.rows; ++y) {
        // Whole pixels as 32-bit words: every alpha byte is 255 when the
        // AND of all words has its alpha byte set.
        const std::uint8_t* row = frame.ptr<std::uint8_t>(y);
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
        // Byte 3 of each pixel in memory order.
        std::uint8_t bytes[4];
        std::memcpy(bytes, &all, sizeof bytes);
        if (bytes[3] != 0xff) return false;
    }
    return true;
}

void check_frame(const cv::Mat& frame, const char* what) {
    if (frame.empty() || (frame.type() != CV_8UC3 && frame.type() != CV_8UC4))
        throw std::invalid_argument(std::string(what) +
                                    " needs a non-empty 8-bit frame of 3 or 4 channels");
}

}  // namespace qm

/*
 * Reads a background colour from its hex text and lays frames with alpha over it in whole-number
 * arithmetic. parse_background gives blue, green, red, the order in which flatten_over walks a
 * pixel's channels.
 */
#include "video/flatten.h"

#include <cctype>

namespace qm {

std::optional<cv::Vec3b> parse_background(std::string_view text) {
    if (text.size() != 7 || text[0] != '#') return std::nullopt;
    int rgb[3];
    for (int i = 0; i < 3; ++i) {
        int value = 0;
        for (char c : text.substr(1 + 2 * i, 2)) {
            const int digit = std::isdigit(static_cast<unsigned char>(c)) ? c - '0'
                              : (c >= 'a' && c <= 'f')                     ? c - 'a' + 10
                              : (c >= 'A' && c <= 'F')                     ? c - 'A' + 10
                                                                           : -1;
            if (digit < 0) return std::nullopt;
            value = value * 16 + digit;
        }
        rgb[i] = value;
    }
    return cv::Vec3b(static_cast<uchar>(rgb[2]), static_cast<uchar>(rgb[1]), static_cast<uchar>(rgb[0]));
}

cv::Mat flatten_over(const cv::Mat& frame, const cv::Vec3b& background) {
    // The returned Mat shares its pixels with the frame, so writing to one changes the other.
    if (frame.channels() != 4) return frame;
    cv::Mat out(frame.size(), CV_8UC3);
    for (int y = 0; y < frame.rows; ++y) {
        const uchar* in = frame.ptr<uchar>(y);
        uchar* o = out.ptr<uchar>(y);
        for (int x = 0; x < frame.cols; ++x, in += 4, o += 3) {
            // Adding 127 before the division rounds to nearest: colour 50 at alpha 100 over black
            // is 5000 / 255 = 19.6, and 5127 / 255 gives 20.
            const int a = in[3];
            for (int c = 0; c < 3; ++c)
                o[c] = static_cast<uchar>((in[c] * a + background[c] * (255 - a) + 127) / 255);
        }
    }
    return out;
}

}  // namespace qm

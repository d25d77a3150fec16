#include "effects/lab.h"

#include <cmath>
#include <cstdint>

#include <opencv2/imgproc.hpp>

#include "effects/vector_clones.h"

namespace qm {
namespace {

constexpr int XYZ_SHIFT = 12;  // fixed-point bits of the XYZ coefficients
constexpr int GAMMA_SHIFT = 3;  // fixed-point bits of the gamma table
constexpr int LAB_SHIFT = XYZ_SHIFT + GAMMA_SHIFT;  // of the cube-root table
constexpr int CBRT_TABLE_SIZE = 256 * 3 / 2 * (1 << GAMMA_SHIFT);

struct LabTables {
    // products[channel][output][value]: gamma(value) times the coefficient of
    // that input channel (B, G, R) for that output (X, Y, Z).
    std::int32_t products[3][3][256];
    std::uint16_t cbrt[CBRT_TABLE_SIZE];
};

LabTables build_tables() {
    LabTables t{};
    std::int32_t gamma[256];
    for (int v = 0; v < 256; ++v) {
        const double x = v / 255.0;
        const double linear = x <= 0.04045 ? x / 12.92 : std::pow((x + 0.055) / 1.055, 2.4);
        gamma[v] = static_cast<std::int32_t>(std::lrint(255.0 * (1 << GAMMA_SHIFT) * linear));
    }
    for (int i = 0; i < CBRT_TABLE_SIZE; ++i) {
        const double x = i / (255.0 * (1 << GAMMA_SHIFT));
        const double f = x < 216.0 / 24389.0 ? x * (841.0 / 108.0) + 16.0 / 116.0 : std::cbrt(x);
        t.cbrt[i] = static_cast<std::uint16_t>(std::lrint((1 << LAB_SHIFT) * f));
    }
    // OpenCV computes the cube roots in single-precision soft-float; for
    // these two entries, whose exact values lie within a few millionths of a
    // half, its rounding goes the other way.
    t.cbrt[49] -= 1;
    t.cbrt[628] += 1;

    // sRGB to XYZ, each row divided by the D65 white point's component.
    const double rgb_to_xyz[3][3] = {{0.412453, 0.357580, 0.180423},
                                     {0.212671, 0.715160, 0.072169},
                                     {0.019334, 0.119193, 0.950227}};
    const double white[3] = {0.950456, 1.0, 1.088754};
    for (int out = 0; out < 3; ++out) {
        const double scale = (1 << XYZ_SHIFT) / white[out];
        const std::int32_t red = static_cast<std::int32_t>(std::lrint(rgb_to_xyz[out][0] * scale));
        const std::int32_t green = static_cast<std::int32_t>(std::lrint(rgb_to_xyz[out][1] * scale));
        const std::int32_t blue = static_cast<std::int32_t>(std::lrint(rgb_to_xyz[out][2] * scale));
        for (int v = 0; v < 256; ++v) {
            t.products[0][out][v] = gamma[v] * blue;
            t.products[1][out][v] = gamma[v] * green;
            t.products[2][out][v] = gamma[v] * red;
        }
    }
    return t;
}

const LabTables& tables() {
    static const LabTables t = build_tables();
    return t;
}

inline std::uint8_t saturate(std::int32_t v) {
    return static_cast<std::uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v);
}

QM_VECTOR_CLONES
void convert_row(const LabTables& t, const std::uint8_t* bgr, std::uint8_t* lab, int n) {
    constexpr std::int32_t L_SCALE = (116 * 255 + 50) / 100;
    constexpr std::int32_t L_SHIFT = -((16 * 255 * (1 << LAB_SHIFT) + 50) / 100);
    constexpr std::int32_t XYZ_ROUND = 1 << (XYZ_SHIFT - 1);
    constexpr std::int32_t LAB_ROUND = 1 << (LAB_SHIFT - 1);
    constexpr std::int32_t AB_OFFSET = 128 * (1 << LAB_SHIFT);
    for (int i = 0; i < n; ++i) {
        const int b = bgr[3 * i], g = bgr[3 * i + 1], r = bgr[3 * i + 2];
        const std::int32_t x =
            (t.products[0][0][b] + t.products[1][0][g] + t.products[2][0][r] + XYZ_ROUND) >> XYZ_SHIFT;
        const std::int32_t y =
            (t.products[0][1][b] + t.products[1][1][g] + t.products[2][1][r] + XYZ_ROUND) >> XYZ_SHIFT;
        const std::int32_t z =
            (t.products[0][2][b] + t.products[1][2][g] + t.products[2][2][r] + XYZ_ROUND) >> XYZ_SHIFT;
        const std::int32_t fx = t.cbrt[x], fy = t.cbrt[y], fz = t.cbrt[z];
        lab[3 * i] = saturate((L_SCALE * fy + L_SHIFT + LAB_ROUND) >> LAB_SHIFT);
        lab[3 * i + 1] = saturate((500 * (fx - fy) + AB_OFFSET + LAB_ROUND) >> LAB_SHIFT);
        lab[3 * i + 2] = saturate((200 * (fy - fz) + AB_OFFSET + LAB_ROUND) >> LAB_SHIFT);
    }
}

// Every grey, a lattice of 17 levels per channel around the cube, and
// pseudo-random colours: where the tables could differ from OpenCV's, some
// of these colours would show it.
bool agrees_with_opencv() {
    cv::Mat check(1, 256 + 17 * 17 * 17 + 65536, CV_8UC3);
    auto* p = check.ptr<std::uint8_t>();
    int k = 0;
    for (int v = 0; v < 256; ++v, ++k) p[3 * k] = p[3 * k + 1] = p[3 * k + 2] = static_cast<std::uint8_t>(v);
    for (int b = 0; b <= 256; b += 16)
        for (int g = 0; g <= 256; g += 16)
            for (int r = 0; r <= 256; r += 16, ++k) {
                p[3 * k] = static_cast<std::uint8_t>(std::min(b, 255));
                p[3 * k + 1] = static_cast<std::uint8_t>(std::min(g, 255));
                p[3 * k + 2] = static_cast<std::uint8_t>(std::min(r, 255));
            }
    std::uint32_t state = 2463534242u;
    for (; k < check.cols; ++k) {
        state ^= state << 13, state ^= state >> 17, state ^= state << 5;
        p[3 * k] = static_cast<std::uint8_t>(state), p[3 * k + 1] = static_cast<std::uint8_t>(state >> 8),
        p[3 * k + 2] = static_cast<std::uint8_t>(state >> 16);
    }
    cv::Mat expected, ours(check.size(), CV_8UC3);
    cv::cvtColor(check, expected, cv::COLOR_BGR2Lab);
    convert_row(tables(), check.ptr<std::uint8_t>(), ours.ptr<std::uint8_t>(), check.cols);
    return cv::norm(expected, ours, cv::NORM_INF) == 0;
}

bool fast() {
    static const bool agrees = agrees_with_opencv();
    return agrees;
}

}  // namespace

bool fast_lab_in_use() { return fast(); }

void bgr_to_lab(const cv::Mat& bgr, cv::Mat& lab) {
    CV_Assert(bgr.type() == CV_8UC3);
    if (!fast()) {
        cv::cvtColor(bgr, lab, cv::COLOR_BGR2Lab);
        return;
    }
    lab.create(bgr.size(), CV_8UC3);
    const LabTables& t = tables();
    for (int y = 0; y < bgr.rows; ++y)
        convert_row(t, bgr.ptr<std::uint8_t>(y), lab.ptr<std::uint8_t>(y), bgr.cols);
}

}  // namespace qm

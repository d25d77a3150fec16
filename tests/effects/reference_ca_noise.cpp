/*
 * Shifts and blurs the colour planes of a frame, and builds a noise field that is then added to a
 * frame. For noise, the frame index and speed give a seed, one generator made from it supplies all
 * random draws for that frame, and the resulting field is clipped, scaled and handed to the
 * overlay as an optional image. Nothing is kept between calls, so equal arguments give equal
 * pixels. The number and order of draws are part of the result: an extra, missing or moved draw
 * changes every value drawn after it.
 */
#include "tests/effects/reference_ca_noise.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <stdexcept>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "effects/rng.h"

namespace qm::test {

cv::Mat reference_chromatic_aberration(const cv::Mat& frame, int r, int g, int b, int blur) {
    // The returned Mat shares its pixels with the input here, so writing to the result would also
    // change the caller's frame.
    if (r == 0 && g == 0 && b == 0 && blur == 0) return frame;

    const int h = frame.rows;
    const int w = frame.cols;
    std::vector<cv::Mat> planes;
    cv::split(frame, planes);  // blue, green, red

    // A zero offset hands back the plane itself and skips the warp.
    auto shift_channel = [&](const cv::Mat& channel, int offset_x) {
        if (offset_x == 0) return channel;
        // The matrix maps source to destination, and warpAffine inverts it, so a positive offset
        // moves content to the right: with an offset of 3, output column 10 reads source column 7.
        // Columns uncovered at the side are filled by reflection.
        cv::Mat m =
            (cv::Mat_<float>(2, 3) << 1.0f, 0.0f, static_cast<float>(offset_x), 0.0f, 1.0f, 0.0f);
        cv::Mat shifted;
        cv::warpAffine(channel, shifted, m, cv::Size(w, h), cv::INTER_LINEAR, cv::BORDER_REFLECT);
        return shifted;
    };
    planes[2] = shift_channel(planes[2], r);
    planes[1] = shift_channel(planes[1], g);
    planes[0] = shift_channel(planes[0], b);

    if (blur > 0) {
        // The kernel must be odd, so blur is a radius: 2 gives a 5 by 5 kernel. With sigma 0
        // OpenCV derives the spread from that size. A negative blur gets past the early return but
        // blurs nothing.
        const int k = blur * 2 + 1;
        for (int c : {2, 1, 0}) {
            cv::Mat blurred;
            cv::GaussianBlur(planes[c], blurred, cv::Size(k, k), 0);
            planes[c] = blurred;
        }
    }

    cv::Mat out;
    cv::merge(planes, out);
    return out;
}

namespace {

// Truncation toward zero into int, saturating; a value that is not a number
// gives 0.
int trunc_int(double v) {
    // NaN fails both range comparisons, so without this test it would reach the cast, which is
    // undefined for it.
    if (std::isnan(v)) return 0;
    if (v >= 2147483647.0) return INT_MAX;
    if (v <= -2147483648.0) return INT_MIN;
    return static_cast<int>(v);
}

// Gaussian kernel sizes must be odd: 4 becomes 5 and 5 stays 5.
int odd(int n) { return n | 1; }

// Draws run row by row, left to right; swapping the loops would put the same numbers at other
// pixels.
cv::Mat normal_grid(Rng& rng, int rows, int cols) {
    cv::Mat m(rows, cols, CV_32F);
    for (int y = 0; y < rows; ++y)
        for (int x = 0; x < cols; ++x) m.at<float>(y, x) = static_cast<float>(rng.normal());
    return m;
}

cv::Mat uniform_grid(Rng& rng, int rows, int cols, double lo, double hi) {
    cv::Mat m(rows, cols, CV_32F);
    for (int y = 0; y < rows; ++y)
        for (int x = 0; x < cols; ++x) m.at<float>(y, x) = static_cast<float>(rng.uniform(lo, hi));
    return m;
}

// Density mask: one more uniform draw per pixel; the value stays where the
// draw is below density.
void apply_density_mask(cv::Mat& field, Rng& rng, double density) {
    // The negated test also catches a NaN density. On this path nothing is drawn, so the generator
    // does not advance.
    if (!(density < 1.0)) return;
    cv::Mat keep(field.rows, field.cols, CV_8U);
    for (int y = 0; y < field.rows; ++y)
        for (int x = 0; x < field.cols; ++x)
            keep.at<uchar>(y, x) = rng.uniform() < density ? 255 : 0;
    field.setTo(0.0f, keep == 0);
}

cv::Mat stretch(const cv::Mat& grid, int h, int w, int interpolation) {
    cv::Mat out;
    cv::resize(grid, out, cv::Size(w, h), 0, 0, interpolation);
    return out;
}

cv::Mat gaussian(const cv::Mat& field, int k) {
    cv::Mat out;
    cv::GaussianBlur(field, out, cv::Size(k, k), 0);
    return out;
}

// Draws a coarse grid, enlarges it with cubic interpolation and smooths it. Density scales the
// amplitude here and does not mask pixels, so it costs no draws.
cv::Mat perlin(Rng& rng, int h, int w, double scale, double density, int min_step, double step_base,
               int min_kernel, double kernel_base) {
    if (scale == 0.0) throw std::invalid_argument("perlin noise needs a non-zero scale");
    // A larger scale gives a finer grid, down to min_step pixels per cell. With perlin_fine's 8
    // and 16.0, scale 1 gives cells of 16 pixels, so 160 rows need 10 grid rows; scale 4 would
    // give 4 and is raised to 8.
    const int g = std::max(min_step, trunc_int(step_base / scale));
    const cv::Mat grid = uniform_grid(rng, std::max(2, h / g), std::max(2, w / g), -1.0, 1.0);
    cv::Mat field = stretch(grid, h, w, cv::INTER_CUBIC);
    field = gaussian(field, odd(std::max(min_kernel, trunc_int(kernel_base / scale))));
    const float d = static_cast<float>(density);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) field.at<float>(y, x) = field.at<float>(y, x) * d;
    return field;
}

}  // namespace

std::uint32_t reference_frame_seed(int frame_idx, double speed) {
    const double product = (static_cast<double>(frame_idx) * speed) * 1000.0;
    if (!std::isfinite(product)) return 0;
    double m = std::fmod(std::trunc(product), 2147483648.0);
    // The fmod result keeps the sign of the product, so a negative one is moved up: frame -1 at
    // speed 1 gives -1000 and then 2147482648.
    if (m < 0) m += 2147483648.0;
    return static_cast<std::uint32_t>(m);
}

std::optional<cv::Mat> reference_noise_frame(int h, int w, const std::string& type,
                                             double intensity, double scale, double density,
                                             int frame_idx, double speed) {
    if (type == "none" || intensity == 0.0) return std::nullopt;

    Rng rng(reference_frame_seed(frame_idx, speed));
    cv::Mat field;

    if (type == "grain_fine") {
        field = normal_grid(rng, h, w);
        apply_density_mask(field, rng, density);
        // The blur follows the mask, so the zeroed pixels are softened into their neighbours.
        // Scale 2 gives a kernel of 4, made 5.
        if (scale > 1.0) field = gaussian(field, odd(trunc_int(scale * 2.0)));
    } else if (type == "grain_medium" || type == "grain_coarse") {
        const double factor = type == "grain_medium" ? 2.0 : 4.0;
        // The block side is at least 1 so the divisions below are defined: medium grain at scale
        // 1.5 uses blocks of 3 pixels.
        const int b = std::max(1, trunc_int(factor * scale));
        const cv::Mat grid = normal_grid(rng, std::max(1, h / b), std::max(1, w / b));
        field = stretch(grid, h, w, cv::INTER_LINEAR);
        if (type == "grain_coarse") field = gaussian(field, 3);
        // The mask works on single pixels of the enlarged field, not on whole blocks, and comes
        // after the coarse grain's blur, so its gaps stay sharp.
        apply_density_mask(field, rng, density);
    } else if (type == "static") {
        const int b = std::max(1, trunc_int(scale));
        if (b > 1) {
            const cv::Mat grid =
                uniform_grid(rng, std::max(1, h / b), std::max(1, w / b), -1.0, 1.0);
            field = stretch(grid, h, w, cv::INTER_NEAREST);
        } else {
            field = uniform_grid(rng, h, w, -1.0, 1.0);
        }
        apply_density_mask(field, rng, density);
    } else if (type == "perlin_fine") {
        field = perlin(rng, h, w, scale, density, 8, 16.0, 3, 8.0);
    } else if (type == "perlin_medium") {
        field = perlin(rng, h, w, scale, density, 16, 32.0, 5, 16.0);
    } else if (type == "perlin_coarse") {
        field = perlin(rng, h, w, scale, density, 32, 64.0, 11, 32.0);
    } else if (type == "scanlines") {
        field = cv::Mat::zeros(h, w, CV_32F);
        // The minimum of 2 also guarantees that the row loop advances.
        const int spacing = std::max(2, trunc_int(4.0 * scale));
        const double product = static_cast<double>(frame_idx) * speed;
        // The lines drift with time: frame 3 at speed 0.5 gives 1.5, so with a spacing of 4 they
        // sit on rows 1, 5, 9 and so on.
        double rem = std::isfinite(product) ? std::fmod(product, spacing) : 0.0;
        if (rem < 0.0) rem += spacing;  // the remainder takes the divisor's sign
        const long long offset = trunc_int(rem);
        // The 64-bit counter cannot overflow when a huge scale makes the spacing close to the int
        // limit.
        for (long long y = offset; y < h; y += spacing) {
            const float value = static_cast<float>(rng.uniform(0.5, 1.0) * density);
            field.row(static_cast<int>(y)).setTo(value);
        }
        // Rows without a line end at -0.5 and darken the picture; at density 1 the lines
        // themselves land between 0 and 0.5.
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) field.at<float>(y, x) = field.at<float>(y, x) - 0.5f;
    } else {
        return std::nullopt;
    }

    // Finish: clip to [-1, 1], then times intensity, then times 255, each
    // step rounded to 32-bit float.
    const float in = static_cast<float>(intensity);
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            float v = std::clamp(field.at<float>(y, x), -1.0f, 1.0f);
            v = v * in;
            v = v * 255.0f;
            field.at<float>(y, x) = v;
        }
    }
    return field;
}

cv::Mat reference_noise_overlay(const cv::Mat& frame, const std::optional<cv::Mat>& noise) {
    if (!noise) return frame;
    if (noise->size() != frame.size()) throw std::invalid_argument("noise field size mismatch");

    cv::Mat as_float;
    frame.convertTo(as_float, CV_32FC3);
    cv::Mat noise3;
    // One field goes into all three channels, so the noise changes brightness equally in blue,
    // green and red.
    cv::merge(std::vector<cv::Mat>{*noise, *noise, *noise}, noise3);
    cv::Mat sum;
    cv::add(as_float, noise3, sum);

    cv::Mat out(frame.size(), CV_8UC3);
    for (int y = 0; y < frame.rows; ++y) {
        for (int x = 0; x < frame.cols; ++x) {
            const cv::Vec3f v = sum.at<cv::Vec3f>(y, x);
            // Clamping comes before the cast because a float outside the uchar range has no
            // defined conversion. The cast truncates, so 100.9 becomes 100, where an OpenCV
            // conversion would round to 101.
            for (int c = 0; c < 3; ++c)
                out.at<cv::Vec3b>(y, x)[c] =
                    static_cast<uchar>(std::clamp(v[c], 0.0f, 255.0f));  // drops the fraction
        }
    }
    return out;
}

}  // namespace qm::test

#include "effects/noise.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

#include <opencv2/core/hal/intrin.hpp>
#include <opencv2/imgproc.hpp>

#include "effects/bands.h"
#include "effects/integer_math.h"
#include "effects/rng.h"

namespace qm {
namespace {

using Style = NoiseType;

bool is_perlin(Style s) {
    return s == Style::perlin_fine || s == Style::perlin_medium || s == Style::perlin_coarse;
}

int odd(int n) { return n | 1; }

// frame_idx * speed in double; a product that is not finite counts as 0.
double frame_position(int frame_idx, double speed) {
    const double p = static_cast<double>(frame_idx) * speed;
    return std::isfinite(p) ? p : 0.0;
}

// Row of the first scanline: trunc of (frame_idx * speed) mod spacing, the
// remainder taking the divisor's sign.
long long scanline_offset(int frame_idx, double speed, int spacing) {
    double rem = std::fmod(frame_position(frame_idx, speed), static_cast<double>(spacing));
    if (rem < 0.0) rem += spacing;
    return static_cast<long long>(rem);  // 0 <= rem <= spacing
}

// In a loop of n frames, frame_idx (0 to n - 1) of lines that move by
// `periods` whole spacings over the loop: floor(frame_idx x periods x
// spacing / n) mod spacing, on integers.
long long looped_scanline_offset(int frame_idx, long long periods, int spacing, int n) {
    using Wide = __int128;
    const Wide rows = Wide(frame_idx) * periods * spacing;
    Wide moved = rows / n;
    if (rows % n != 0 && rows < 0) --moved;
    Wide offset = moved % spacing;
    if (offset < 0) offset += spacing;
    return static_cast<long long>(offset);
}

// The whole spacings the lines move over a loop of n frames: N x speed /
// spacing rounded, at least one (in the direction of speed) unless speed is
// 0.
long long loop_periods(double speed, int spacing, int n) {
    const double periods = std::round(static_cast<double>(n) * speed / spacing);
    if (!std::isfinite(periods) || speed == 0.0) return 0;
    const double bounded = std::clamp(periods, -2147483648.0, 2147483647.0);
    if (bounded == 0.0) return speed > 0 ? 1 : -1;
    return static_cast<long long>(bounded);
}

// The finish of every style: clip to [-1, 1], times intensity, times 255,
// each step rounded to float. (A value that is not a number clips to -1;
// only settings that are not finite can make one.) The pattern, the field
// before its intensity, is finished with intensity 1 and 1 level: both
// products are then exact, and the pattern times intensity times 255 is the
// field to the last bit.
struct Finish {
    float intensity;
    float levels;
};
constexpr Finish PATTERN{1.0f, 1.0f};

inline float finish(float v, Finish fin) {
    v = v > -1.0f ? v : -1.0f;
    v = v < 1.0f ? v : 1.0f;
    v = v * fin.intensity;
    return v * fin.levels;
}

// p[i] = finish(p[i] * factor) for n values; with factor 1 the product is
// exact and the finish alone is applied. Four values at a time where the
// processor allows, with the same float operations as finish().
void finish_span(float* p, int n, float factor, Finish fin) {
    int i = 0;
#if CV_SIMD128
    const cv::v_float32x4 lo = cv::v_setall_f32(-1.0f), hi = cv::v_setall_f32(1.0f);
    const cv::v_float32x4 f = cv::v_setall_f32(factor), in = cv::v_setall_f32(fin.intensity);
    const cv::v_float32x4 levels = cv::v_setall_f32(fin.levels);
    for (; i + 4 <= n; i += 4) {
        cv::v_float32x4 v = cv::v_load(p + i) * f;
        v = cv::v_select(v > lo, v, lo);
        v = cv::v_select(v < hi, v, hi);
        cv::v_store(p + i, (v * in) * levels);
    }
#endif
    for (; i < n; ++i) p[i] = finish(p[i] * factor, fin);
}

// out[i] = (p[i] * intensity) * 255 for n values of a pattern: the last two
// steps of finish(), which leave a pattern's values as they are.
void scale_span(const float* p, float* out, int n, float intensity) {
    int i = 0;
#if CV_SIMD128
    const cv::v_float32x4 in = cv::v_setall_f32(intensity), levels = cv::v_setall_f32(255.0f);
    for (; i + 4 <= n; i += 4) cv::v_store(out + i, (cv::v_load(p + i) * in) * levels);
#endif
    for (; i < n; ++i) out[i] = (p[i] * intensity) * 255.0f;
}

void finish_rows(cv::Mat& field, int y0, int y1, Finish fin, float factor = 1.0f) {
    for (int y = y0; y < y1; ++y) finish_span(field.ptr<float>(y), field.cols, factor, fin);
}

void finish_all(cv::Mat& field, Finish fin) {
    for_each_band(field.rows, [&](int y0, int y1) { finish_rows(field, y0, y1, fin); });
}

// Standard normal draws, one per cell, row by row.
cv::Mat normal_grid(Rng& rng, int rows, int cols) {
    cv::Mat grid(rows, cols, CV_32F);
    float* p = grid.ptr<float>();
    const std::size_t n = grid.total();
    for (std::size_t i = 0; i < n; ++i) p[i] = static_cast<float>(rng.normal());
    return grid;
}

cv::Mat uniform_grid(Rng& rng, int rows, int cols, double lo, double hi) {
    cv::Mat grid(rows, cols, CV_32F);
    rng.fill_uniform(grid.ptr<float>(), grid.total(), lo, hi);
    return grid;
}

cv::Mat stretch(const cv::Mat& grid, int h, int w, int interpolation) {
    if (grid.rows == h && grid.cols == w) return grid;
    cv::Mat out;
    cv::resize(grid, out, cv::Size(w, h), 0, 0, interpolation);
    return out;
}

// Density mask: one uniform draw per pixel, row by row; the value stays where
// the draw is below density and becomes 0 elsewhere. The draws are taken in
// blocks so that the drawing loop stays tight.
void mask_field(cv::Mat& field, Rng& rng, double density) {
    constexpr std::size_t BLOCK = 1024;
    double draws[BLOCK];
    float* p = field.ptr<float>();
    const std::size_t n = field.total();
    for (std::size_t start = 0; start < n; start += BLOCK) {
        const std::size_t m = std::min(BLOCK, n - start);
        for (std::size_t j = 0; j < m; ++j) draws[j] = rng.uniform();
        float* q = p + start;
        for (std::size_t j = 0; j < m; ++j) q[j] = draws[j] < density ? q[j] : 0.0f;
    }
}

// The grain and static styles end with the mask (when density is below 1)
// and the finish.
void mask_and_finish(cv::Mat& field, Rng& rng, double density, Finish fin) {
    if (density < 1.0) mask_field(field, rng, density);
    finish_all(field, fin);
}

// Gaussian blur (sigma from the kernel size, default border) in row bands;
// each band reads the rows around it from the whole image, so the result is
// the whole-image blur. After each band, post(out, y0, y1) runs on its rows.
template <class Post>
cv::Mat blur_bands(const cv::Mat& src, int k, Post&& post) {
    cv::Mat out(src.size(), CV_32F);
    for_each_band(src.rows, [&](int y0, int y1) {
        cv::Mat dst = out.rowRange(y0, y1);
        cv::GaussianBlur(src.rowRange(y0, y1), dst, cv::Size(k, k), 0);
        post(out, y0, y1);
    });
    return out;
}

cv::Mat blur_bands(const cv::Mat& src, int k) {
    return blur_bands(src, k, [](cv::Mat&, int, int) {});
}

// One row of the overlay: every channel of pixel x plus n[x] in float,
// clipped to [0, 255] (a value that is not a number goes to 0), the fraction
// dropped. Sixteen pixels at a time where the processor allows, with the same
// float operations as the plain loop.
template <int cn>
void overlay_row(const uchar* src, const float* n, uchar* dst, int w) {
    int x = 0;
#if CV_SIMD128
    const cv::v_float32x4 zero = cv::v_setzero_f32(), top = cv::v_setall_f32(255.0f);
    auto level = [&](const cv::v_uint32x4& channel, const cv::v_float32x4& noise) {
        cv::v_float32x4 v = cv::v_cvt_f32(cv::v_reinterpret_as_s32(channel)) + noise;
        v = cv::v_select(v > zero, v, zero);
        v = cv::v_select(v < top, v, top);
        return cv::v_trunc(v);
    };
    // 16 channel values of one colour plus the noise of their 16 pixels.
    auto plane = [&](const cv::v_uint8x16& c, const cv::v_float32x4(&nv)[4]) {
        cv::v_uint16x8 c0, c1;
        cv::v_expand(c, c0, c1);
        cv::v_uint32x4 q0, q1, q2, q3;
        cv::v_expand(c0, q0, q1);
        cv::v_expand(c1, q2, q3);
        const cv::v_int16x8 lo = cv::v_pack(level(q0, nv[0]), level(q1, nv[1]));
        const cv::v_int16x8 hi = cv::v_pack(level(q2, nv[2]), level(q3, nv[3]));
        return cv::v_pack_u(lo, hi);
    };
    for (; x + 16 <= w; x += 16) {
        const cv::v_float32x4 nv[4] = {cv::v_load(n + x), cv::v_load(n + x + 4),
                                       cv::v_load(n + x + 8), cv::v_load(n + x + 12)};
        if constexpr (cn == 3) {
            cv::v_uint8x16 b, g, r;
            cv::v_load_deinterleave(src + 3 * x, b, g, r);
            cv::v_store_interleave(dst + 3 * x, plane(b, nv), plane(g, nv), plane(r, nv));
        } else {
            // Colour where alpha is 0 stays 0.
            cv::v_uint8x16 b, g, r, a;
            cv::v_load_deinterleave(src + 4 * x, b, g, r, a);
            const cv::v_uint8x16 shown = a != cv::v_setzero_u8();
            cv::v_store_interleave(dst + 4 * x, plane(b, nv) & shown, plane(g, nv) & shown,
                                   plane(r, nv) & shown, a);
        }
    }
#endif
    for (; x < w; ++x) {
        const bool shown = cn == 3 || src[cn * x + 3] != 0;
        for (int c = 0; c < 3; ++c) {
            float v = static_cast<float>(src[cn * x + c]) + n[x];
            v = v > 0.0f ? v : 0.0f;
            v = v < 255.0f ? v : 255.0f;
            dst[cn * x + c] = shown ? static_cast<uchar>(static_cast<int>(v)) : 0;
        }
        if constexpr (cn == 4) dst[4 * x + 3] = src[4 * x + 3];
    }
}

// overlay_row for a frame of three channels or four.
void overlay_frame_row(int cn, const uchar* src, const float* n, uchar* dst, int w) {
    if (cn == 3) overlay_row<3>(src, n, dst, w);
    else overlay_row<4>(src, n, dst, w);
}

}  // namespace

std::uint32_t noise_frame_seed(int frame_idx, double speed, int seed) {
    const double product = frame_position(frame_idx, speed) * 1000.0;
    // fmod is exact, so this is the integer remainder of the truncated value.
    double m = std::isfinite(product) ? std::fmod(std::trunc(product), 2147483648.0) : 0.0;
    if (m < 0.0) m += 2147483648.0;
    // The seed setting's share, also modulo 2^31.
    constexpr long long SPREAD = 506952113;
    const long long shift =
        floor_mod((static_cast<long long>(seed) - NOISE_BASE_SEED) * SPREAD, 2147483648LL);
    return static_cast<std::uint32_t>(
        floor_mod(static_cast<long long>(m) + shift, 2147483648LL));
}

NoiseSizes noise_sizes(NoiseType noise_type, double scale) {
    const Style style = noise_type;
    if (is_perlin(style) && scale == 0.0)
        throw std::invalid_argument("perlin noise needs a non-zero noise_size");

    NoiseSizes s;
    switch (style) {
    case Style::none:
        return s;
    case Style::grain_fine:
        s.grid_step = 1;
        s.kernel = scale > 1.0 ? odd(saturating_trunc_int(scale * 2.0)) : 0;
        break;
    case Style::grain_medium:
        s.grid_step = std::max(1, saturating_trunc_int(2.0 * scale));
        break;
    case Style::grain_coarse:
        s.grid_step = std::max(1, saturating_trunc_int(4.0 * scale));
        s.kernel = 3;
        break;
    case Style::static_noise:
        s.grid_step = std::max(1, saturating_trunc_int(scale));
        break;
    case Style::perlin_fine:
        s.grid_step = std::max(8, saturating_trunc_int(16.0 / scale));
        s.kernel = odd(std::max(3, saturating_trunc_int(8.0 / scale)));
        break;
    case Style::perlin_medium:
        s.grid_step = std::max(16, saturating_trunc_int(32.0 / scale));
        s.kernel = odd(std::max(5, saturating_trunc_int(16.0 / scale)));
        break;
    case Style::perlin_coarse:
        s.grid_step = std::max(32, saturating_trunc_int(64.0 / scale));
        s.kernel = odd(std::max(11, saturating_trunc_int(32.0 / scale)));
        break;
    case Style::scanlines:
        s.spacing = std::max(2, saturating_trunc_int(4.0 * scale));
        break;
    }
    if (s.kernel > MAX_NOISE_KERNEL)
        throw std::invalid_argument("noise_size gives a blur kernel larger than " +
                                    std::to_string(MAX_NOISE_KERNEL));
    return s;
}

namespace {

// The field of a style finished with `in`: the field itself, or its pattern.
std::optional<cv::Mat> finished_field(int h, int w, Style style, Finish in, double scale,
                                      double density, int frame_idx, double speed, int seed,
                                      int loop_frames) {
    if (style == Style::none) return std::nullopt;
    if (h <= 0 || w <= 0) throw std::invalid_argument("noise field needs a non-empty size");

    const NoiseSizes sizes = noise_sizes(style, scale);
    if (loop_frames > 0) frame_idx = static_cast<int>(floor_mod(frame_idx, loop_frames));
    Rng rng(noise_frame_seed(frame_idx, speed, seed));

    switch (style) {
    case Style::grain_fine: {
        cv::Mat field = normal_grid(rng, h, w);
        if (sizes.kernel == 0) {
            mask_and_finish(field, rng, density, in);
            return field;
        }
        if (density < 1.0) mask_field(field, rng, density);
        return blur_bands(field, sizes.kernel,
                          [&](cv::Mat& out, int y0, int y1) { finish_rows(out, y0, y1, in); });
    }
    case Style::grain_medium:
    case Style::grain_coarse: {
        const int b = sizes.grid_step;
        cv::Mat field = stretch(normal_grid(rng, std::max(1, h / b), std::max(1, w / b)), h, w,
                                cv::INTER_LINEAR);
        if (style == Style::grain_coarse) field = blur_bands(field, sizes.kernel);
        mask_and_finish(field, rng, density, in);
        return field;
    }
    case Style::static_noise: {
        const int b = sizes.grid_step;
        cv::Mat field =
            b > 1 ? stretch(uniform_grid(rng, std::max(1, h / b), std::max(1, w / b), -1.0, 1.0), h,
                            w, cv::INTER_NEAREST)
                  : uniform_grid(rng, h, w, -1.0, 1.0);
        mask_and_finish(field, rng, density, in);
        return field;
    }
    case Style::perlin_fine:
    case Style::perlin_medium:
    case Style::perlin_coarse: {
        const int g = sizes.grid_step;
        const cv::Mat grid = uniform_grid(rng, std::max(2, h / g), std::max(2, w / g), -1.0, 1.0);
        const cv::Mat smooth = stretch(grid, h, w, cv::INTER_CUBIC);
        const float d = static_cast<float>(density);
        return blur_bands(smooth, sizes.kernel,
                          [&](cv::Mat& out, int y0, int y1) { finish_rows(out, y0, y1, in, d); });
    }
    case Style::scanlines: {
        // One value per row: the line rows get their draw times density, the
        // rest 0; then every row is lowered by 0.5 and finished.
        const float between = finish(0.0f - 0.5f, in);
        std::vector<float> row_value(static_cast<std::size_t>(h), between);
        const long long spacing = sizes.spacing;
        const long long first =
            loop_frames > 0
                ? looped_scanline_offset(frame_idx, loop_periods(speed, sizes.spacing, loop_frames),
                                         sizes.spacing, loop_frames)
                : scanline_offset(frame_idx, speed, sizes.spacing);
        for (long long y = first; y < h; y += spacing) {
            const float line = static_cast<float>(rng.uniform(0.5, 1.0) * density);
            row_value[static_cast<std::size_t>(y)] = finish(line - 0.5f, in);
        }
        cv::Mat field(h, w, CV_32F);
        for_each_band(h, [&](int y0, int y1) {
            for (int y = y0; y < y1; ++y)
                field.row(y).setTo(row_value[static_cast<std::size_t>(y)]);
        });
        return field;
    }
    case Style::none:
        break;
    }
    return std::nullopt;
}

}  // namespace

std::optional<cv::Mat> generate_noise_frame(int h, int w, NoiseType noise_type,
                                            double intensity, double scale, double density,
                                            int frame_idx, double speed, int seed,
                                            int loop_frames) {
    if (noise_type == Style::none || intensity == 0.0) return std::nullopt;
    return finished_field(h, w, noise_type, Finish{static_cast<float>(intensity), 255.0f}, scale,
                          density, frame_idx, speed, seed, loop_frames);
}

std::optional<cv::Mat> generate_noise_pattern(int h, int w, NoiseType noise_type, double scale,
                                              double density, int frame_idx, double speed,
                                              int seed, int loop_frames) {
    return finished_field(h, w, noise_type, PATTERN, scale, density, frame_idx, speed, seed,
                          loop_frames);
}

cv::Mat apply_noise_overlay(const cv::Mat& frame, const std::optional<cv::Mat>& noise) {
    if (!noise) return frame;
    if (frame.type() != CV_8UC3 && frame.type() != CV_8UC4)
        throw std::invalid_argument("noise overlay needs an 8-bit frame of 3 or 4 channels");
    if (noise->type() != CV_32FC1)
        throw std::invalid_argument("noise field must be 32-bit float, one channel");
    if (noise->size() != frame.size())
        throw std::invalid_argument("noise field size does not match the frame");

    cv::Mat out(frame.size(), frame.type());
    const int cn = frame.channels();
    const int w = frame.cols;
    for_each_band(frame.rows, [&](int y0, int y1) {
        for (int y = y0; y < y1; ++y)
            overlay_frame_row(cn, frame.ptr<uchar>(y), noise->ptr<float>(y), out.ptr<uchar>(y), w);
    });
    return out;
}

cv::Mat apply_noise_overlay(const cv::Mat& frame, const std::optional<cv::Mat>& pattern,
                           double intensity) {
    if (!pattern || intensity == 0.0) return frame;
    if (frame.type() != CV_8UC3 && frame.type() != CV_8UC4)
        throw std::invalid_argument("noise overlay needs an 8-bit frame of 3 or 4 channels");
    if (pattern->type() != CV_32FC1)
        throw std::invalid_argument("noise pattern must be 32-bit float, one channel");
    if (pattern->size() != frame.size())
        throw std::invalid_argument("noise pattern size does not match the frame");

    cv::Mat out(frame.size(), frame.type());
    const int cn = frame.channels();
    const int w = frame.cols;
    const float in = static_cast<float>(intensity);
    for_each_band(frame.rows, [&](int y0, int y1) {
        std::vector<float> field(static_cast<std::size_t>(w));
        for (int y = y0; y < y1; ++y) {
            scale_span(pattern->ptr<float>(y), field.data(), w, in);
            overlay_frame_row(cn, frame.ptr<uchar>(y), field.data(), out.ptr<uchar>(y), w);
        }
    });
    return out;
}

}  // namespace qm

#include "effects/line_boil.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "effects/bands.h"
#include "effects/bilinear_remap.h"
#include "effects/integer_math.h"
#include "effects/lab.h"
#include "effects/premultiplied_remap.h"
#include "effects/rng.h"
#include "effects/vector_clones.h"

namespace qm {
namespace {

// Index of row or column i of a side of length n under BORDER_REFLECT_101,
// for i at most one step outside.
inline int reflect101(int i, int n) {
    if (n == 1) return 0;
    if (i < 0) return -i;
    if (i >= n) return 2 * n - 2 - i;
    return i;
}

// GaussianBlur of src into dst, band by band; each band reads the rows
// around it from the whole of src, so the result equals one whole-image call.
void gaussian_blur_bands(const cv::Mat& src, cv::Mat& dst, int k, double sigma) {
    dst.create(src.size(), src.type());
    CV_Assert(src.data != dst.data);
    for_each_band(src.rows, [&](int y0, int y1) {
        cv::Mat out = dst.rowRange(y0, y1);
        cv::GaussianBlur(src.rowRange(y0, y1), out, cv::Size(k, k), sigma, sigma);
    });
}

// The colour that the edge map sees in some rows of a frame, as 8-bit blue,
// green, red: the frame's own colour, reordered where it comes red first.
// With `with_alpha` (a frame that is not opaque) the colour is that of the
// picture over black, each channel premultiplied by alpha (c * a / 255,
// rounded), so that colour hidden under alpha 0 reads as black; the alpha
// plane is then given too, and is the fourth channel whose gradient counts.
// A frame opaque everywhere gives its colour unchanged and no alpha plane.
void edge_colour_rows(const cv::Mat& rows, ColourOrder order, bool with_alpha, cv::Mat& colour,
                      cv::Mat& alpha) {
    const bool rgb = order == ColourOrder::rgb;
    if (!with_alpha) {
        if (rows.channels() == 3) cv::cvtColor(rows, colour, cv::COLOR_RGB2BGR);
        else cv::cvtColor(rows, colour, rgb ? cv::COLOR_RGBA2BGR : cv::COLOR_BGRA2BGR);
        return;
    }
    colour_over_black(rows, order, colour, alpha);
}

// The largest squared Sobel gradient over the channels L, a, b of every pixel
// of rows [y0, y1), an integer below 2^22. Sobel kernel 3 with
// BORDER_REFLECT_101:
//   gx = S(x + 1) - S(x - 1),   S = I(y - 1) + 2 I(y) + I(y + 1)
//   gy = D(x - 1) + 2 D(x) + D(x + 1),   D = I(y + 1) - I(y - 1)
// The float gradients of the whole-image version are exact integers of at
// most 1020, so these integer sums equal them. The rows go a chunk at a
// time: the chunk's Lab, with a row either side, in planes (small enough to
// stay in the cache), so that each channel's sums run over whole rows.
// Returns the band's largest.
QM_INTEGER_VECTOR_CLONES
std::int32_t squared_gradient_rows(const cv::Mat& frame, ColourOrder order, bool with_alpha, int y0,
                                   int y1, cv::Mat& squared) {
    constexpr int CHUNK_ROWS = 32;
    const int h = frame.rows;
    const int w = frame.cols;
    const auto width = static_cast<std::size_t>(w);

    // One pixel of padding on either side, filled by reflection.
    std::vector<std::int16_t> s_buf(width + 2), d_buf(width + 2);
    std::vector<std::int32_t> k_buf(width);
    std::int16_t* s = s_buf.data() + 1;
    std::int16_t* d = d_buf.data() + 1;
    std::int32_t* k = k_buf.data();
    const int left = reflect101(-1, w), right = reflect101(w, w);
    std::int32_t band_max = 0;
    cv::Mat planes[4];
    cv::Mat colour;
    const int channels = with_alpha ? 4 : 3;

    for (int c0 = y0; c0 < y1; c0 += CHUNK_ROWS) {
        const int c1 = std::min(y1, c0 + CHUNK_ROWS);
        const int lo = std::max(0, c0 - 1);
        const int hi = std::min(h - 1, c1);
        const cv::Mat rows = frame.rowRange(lo, hi + 1);
        if (frame.channels() == 3 && order == ColourOrder::bgr) {
            bgr_to_lab_planes(rows, planes[0], planes[1], planes[2]);
        } else {
            edge_colour_rows(rows, order, with_alpha, colour, planes[3]);
            bgr_to_lab_planes(colour, planes[0], planes[1], planes[2]);
        }
        for (int y = c0; y < c1; ++y) {
            const int above = reflect101(y - 1, h) - lo, below = reflect101(y + 1, h) - lo;
            for (int channel = 0; channel < channels; ++channel) {
                const cv::Mat& plane = planes[channel];
                const std::uint8_t* up = plane.ptr<std::uint8_t>(above);
                const std::uint8_t* mid = plane.ptr<std::uint8_t>(y - lo);
                const std::uint8_t* down = plane.ptr<std::uint8_t>(below);
                for (int x = 0; x < w; ++x) {
                    s[x] = static_cast<std::int16_t>(up[x] + 2 * mid[x] + down[x]);
                    d[x] = static_cast<std::int16_t>(down[x] - up[x]);
                }
                s[-1] = s[left];
                d[-1] = d[left];
                s[w] = s[right];
                d[w] = d[right];
                if (channel == 0) {
                    for (int x = 0; x < w; ++x) {
                        const std::int32_t gx = s[x + 1] - s[x - 1];
                        const std::int32_t gy = d[x - 1] + 2 * d[x] + d[x + 1];
                        k[x] = gx * gx + gy * gy;
                    }
                } else {
                    for (int x = 0; x < w; ++x) {
                        const std::int32_t gx = s[x + 1] - s[x - 1];
                        const std::int32_t gy = d[x - 1] + 2 * d[x] + d[x + 1];
                        k[x] = std::max(k[x], gx * gx + gy * gy);
                    }
                }
            }
            std::int32_t* out = squared.ptr<std::int32_t>(y);
            for (int x = 0; x < w; ++x) {
                out[x] = k[x];
                band_max = std::max(band_max, k[x]);
            }
        }
    }
    return band_max;
}

// The shaped edge value of a pixel: its gradient magnitude divided by the
// frame's denominator, raised to the exponent in float, clipped to [0, 1]
// (not-a-number goes to 0).
inline float shape_edge(std::int32_t squared, float denominator, float exponent) {
    const float normalised = std::sqrt(static_cast<float>(squared)) / denominator;
    const float p = std::pow(normalised, exponent);
    if (!(p >= 0.0f)) return 0.0f;
    return p > 1.0f ? 1.0f : p;
}

// The shaped value depends only on the integer squared gradient, and most
// pixels share a few small ones, so each band remembers recent results.
class ShapeCache {
public:
    ShapeCache(float denominator, float exponent) : denominator_(denominator), exponent_(exponent) {
        std::fill(std::begin(keys_), std::end(keys_), -1);
    }
    float operator()(std::int32_t squared) {
        const std::size_t slot = static_cast<std::uint32_t>(squared) & (SIZE - 1);
        if (keys_[slot] != squared) {
            keys_[slot] = squared;
            values_[slot] = shape_edge(squared, denominator_, exponent_);
        }
        return values_[slot];
    }

private:
    static constexpr std::size_t SIZE = 8192;
    float denominator_, exponent_;
    std::int32_t keys_[SIZE];
    float values_[SIZE];
};

// The first half of the edge map: squared gradients of the whole frame and
// the two numbers that shape them.
struct EdgeGradients {
    cv::Mat squared;  // CV_32SC1
    float denominator = 1.0f;
    float exponent = 1.0f;
};

float edge_exponent(double sensitivity) {
    const double base = sensitivity + 0.1;
    if (base == 0.0) throw std::invalid_argument("detect_color_edges: sensitivity of -0.1");
    return static_cast<float>(1.0 / base);
}

// The edge map of a frame with alpha that is not opaque everywhere: the
// largest of four channel gradients per pixel, those of L, a and b of its
// picture over black (edge_colour_rows) and that of its alpha plane, which
// counts on the same 0 to 255 scale as L; the rest as for a frame without
// alpha. An opaque frame has no alpha gradient and so its own edges.
EdgeGradients edge_gradients(const cv::Mat& frame, double sensitivity, ColourOrder order,
                             bool with_alpha) {
    EdgeGradients g;
    g.exponent = edge_exponent(sensitivity);
    const int h = frame.rows;
    g.squared.create(h, frame.cols, CV_32SC1);
    std::vector<std::int32_t> band_max(static_cast<std::size_t>(h), 0);
    for_each_band(h, [&](int y0, int y1) {
        band_max[static_cast<std::size_t>(y0)] =
            squared_gradient_rows(frame, order, with_alpha, y0, y1, g.squared);
    });
    const float largest =
        std::sqrt(static_cast<float>(*std::max_element(band_max.begin(), band_max.end())));
    g.denominator = static_cast<float>(static_cast<double>(largest) + 1e-6);
    return g;
}

// Rows [y0, y1) of the edge map into `out` (y1 - y0 rows): the shaped values
// of those rows and of one row either side, then the 3 x 3 blur. The blur
// reads the outer rows as neighbours, and at the frame's top and bottom the
// buffer ends where the frame ends, so the border rule is the frame's own.
void edge_rows(const EdgeGradients& g, int y0, int y1, cv::Mat& out) {
    const int h = g.squared.rows;
    const int w = g.squared.cols;
    const int lo = std::max(0, y0 - 1);
    const int hi = std::min(h, y1 + 1);
    cv::Mat shaped(hi - lo, w, CV_32FC1);
    ShapeCache shape(g.denominator, g.exponent);
    for (int y = lo; y < hi; ++y) {
        const std::int32_t* in = g.squared.ptr<std::int32_t>(y);
        float* row = shaped.ptr<float>(y - lo);
        for (int x = 0; x < w; ++x) row[x] = shape(in[x]);
    }
    cv::GaussianBlur(shaped.rowRange(y0 - lo, y1 - lo), out, cv::Size(3, 3), 0.5, 0.5);
}

}  // namespace

// OpenCV builds the tables of its Lab conversion and of its bilinear remap
// on first use, without a lock. Bands call both on several threads at once,
// so the tables are built here first, once, on one thread.
void build_effect_tables() {
    static const bool built = [] {
        const cv::Mat pixel(1, 1, CV_8UC3, cv::Scalar(0, 0, 0));
        const cv::Mat zero(1, 1, CV_32FC1, cv::Scalar(0.0f));
        cv::Mat out;
        cv::cvtColor(pixel, out, cv::COLOR_BGR2Lab);
        cv::remap(pixel, out, zero, zero, cv::INTER_LINEAR, cv::BORDER_REFLECT);
        lab_runs_own_tables();  // our Lab tables and their check, likewise
        bilinear_remap_runs_own_loops();  // and the check of our remap
        return true;
    }();
    (void)built;
}

namespace {

void check_map(const cv::Mat& map, const cv::Size& size, const char* name) {
    if (map.type() != CV_32FC1 || map.size() != size)
        throw std::invalid_argument(std::string("apply_boil: ") + name +
                                    " is not a single-channel float map of the frame's size");
}

// The positions row y of the warp samples: x + dx and y + dy, the
// displacement weighted by keep + blend x edge where there is an edge row,
// each step rounded to float.
QM_VECTOR_CLONES
void displaced_positions(const float* dxr, const float* dyr, const float* er, float blend,
                         float keep, int y, int w, float* mx, float* my) {
    const auto fy = static_cast<float>(y);
    if (er) {
        for (int x = 0; x < w; ++x) {
            const float scaled = blend * er[x];
            const float weight = keep + scaled;
            const float wx = dxr[x] * weight;
            const float wy = dyr[x] * weight;
            mx[x] = static_cast<float>(x) + wx;
            my[x] = fy + wy;
        }
    } else {
        for (int x = 0; x < w; ++x) {
            mx[x] = static_cast<float>(x) + dxr[x];
            my[x] = fy + dyr[x];
        }
    }
}

// The warp of rows [y0, y1) into the same rows of `out`. edge(y) gives edge
// row y when the displacement is weighted.
template <class EdgeRow>
void boil_rows(const cv::Mat& frame, bool premultiplied, const cv::Mat& dx, const cv::Mat& dy,
               double edge_blend, EdgeRow&& edge, int y0, int y1, cv::Mat& out) {
    const bool weighted = edge_blend > 0;
    const auto blend = static_cast<float>(edge_blend);
    const auto keep = static_cast<float>(1 - edge_blend);
    const int w = frame.cols;
    constexpr int CHUNK_ROWS = 8;
    cv::Mat map_x(std::min(CHUNK_ROWS, y1 - y0), w, CV_32FC1);
    cv::Mat map_y(map_x.size(), CV_32FC1);
    for (int c0 = y0; c0 < y1; c0 += CHUNK_ROWS) {
        const int c1 = std::min(y1, c0 + CHUNK_ROWS);
        for (int y = c0; y < c1; ++y)
            displaced_positions(dx.ptr<float>(y), dy.ptr<float>(y), weighted ? edge(y) : nullptr,
                                blend, keep, y, w, map_x.ptr<float>(y - c0), map_y.ptr<float>(y - c0));
        cv::Mat dst = out.rowRange(c0, c1);
        if (premultiplied)
            remap_premultiplied(frame, map_x.rowRange(0, c1 - c0), map_y.rowRange(0, c1 - c0), dst);
        else
            remap_bilinear_reflect(frame, map_x.rowRange(0, c1 - c0), map_y.rowRange(0, c1 - c0),
                                   dst);
    }
}

}  // namespace

cv::Mat detect_color_edges(const cv::Mat& frame, double sensitivity, ColourOrder order) {
    build_effect_tables();
    check_frame(frame, "detect_color_edges");
    const EdgeGradients g = edge_gradients(frame, sensitivity, order, !is_opaque(frame));
    cv::Mat edges(frame.size(), CV_32FC1);
    for_each_band(frame.rows, [&](int y0, int y1) {
        cv::Mat rows = edges.rowRange(y0, y1);
        edge_rows(g, y0, y1, rows);
    });
    return edges;
}

namespace {

// Everything about one list of variations that does not depend on the draws:
// sizes, blend, kernel, jitter. make() builds the next variation from the
// generator; every variation takes the same number of draws.
class VariationPlan {
public:
    VariationPlan(int h, int w, int region_size, int max_shift, double randomness,
                  double chunkiness, BlendType blend_type)
        : h_(h), w_(w), randomness_(randomness), shift_(static_cast<float>(max_shift)) {
        if (h <= 0 || w <= 0) throw std::invalid_argument("generate_varied_displacements: empty size");
        const double effective = std::trunc(region_size * (1 + chunkiness * 3));
        if (!std::isfinite(effective) || std::fabs(effective) > 9007199254740992.0)
            throw std::invalid_argument("generate_varied_displacements: region size out of range");
        const auto e = static_cast<long long>(effective);
        if (e == 0) throw std::invalid_argument("generate_varied_displacements: region size of 0");

        regions_h_ = static_cast<int>(std::max<long long>(2, floor_div(h + e - 1, e)));
        regions_w_ = static_cast<int>(std::max<long long>(2, floor_div(w + e - 1, e)));
        cells_ = static_cast<std::size_t>(regions_h_) * static_cast<std::size_t>(regions_w_);

        bool noise = false;
        long long kernel = 0;
        if (blend_type == BlendType::square) {
            interpolation_ = cv::INTER_NEAREST;
        } else if (blend_type == BlendType::saw) {
            interpolation_ = cv::INTER_LINEAR;
        } else if (blend_type == BlendType::triangle) {
            interpolation_ = cv::INTER_LINEAR;
            kernel = std::max<long long>(3, floor_div(e, 4)) | 1;
        } else if (blend_type == BlendType::sine) {
            interpolation_ = cv::INTER_CUBIC;
            kernel = std::max<long long>(5, floor_div(e, 2)) | 1;
        } else {  // noise
            noise = true;
            interpolation_ = chunkiness >= 0.5 ? cv::INTER_NEAREST : cv::INTER_LINEAR;
        }
        if (kernel > 0x7fffffff)
            throw std::invalid_argument("generate_varied_displacements: region size out of range");
        kernel_ = static_cast<int>(kernel);
        const double jitter = (1.0 - chunkiness) * randomness;
        jitters_ = noise && jitter > 0.2;
        amplitude_ = jitters_ ? max_shift * 0.15 * jitter : 0.0;
        mask_below_ = randomness * 0.3;
    }

    // Raw 32-bit outputs that one variation consumes: two per draw.
    std::uint64_t raw_outputs_per_variation() const {
        std::uint64_t draws = 2 * cells_;
        if (randomness_ > 0) draws += 2 * cells_;
        if (jitters_) draws += 2 * static_cast<std::uint64_t>(h_) * static_cast<std::uint64_t>(w_);
        return 2 * draws;
    }

    DisplacementPair make(Rng& rng) const {
        cv::Mat grid_x(regions_h_, regions_w_, CV_32FC1), grid_y(regions_h_, regions_w_, CV_32FC1);
        float* gx = grid_x.ptr<float>();
        float* gy = grid_y.ptr<float>();
        rng.fill_uniform(gx, cells_, -1.0, 1.0);
        rng.fill_uniform(gy, cells_, -1.0, 1.0);
        std::vector<float> strength(cells_, 1.0f);
        if (randomness_ > 0) {
            rng.fill_uniform(strength.data(), cells_, 0.2, 1.0);
            for (std::size_t i = 0; i < cells_; ++i)
                if (rng.uniform() < mask_below_) strength[i] = 0.0f;
        }
        for (std::size_t i = 0; i < cells_; ++i) {
            const float scale = strength[i] * shift_;
            gx[i] = gx[i] * scale;
            gy[i] = gy[i] * scale;
        }

        cv::Mat dx, dy;
        cv::resize(grid_x, dx, cv::Size(w_, h_), 0, 0, interpolation_);
        cv::resize(grid_y, dy, cv::Size(w_, h_), 0, 0, interpolation_);
        if (kernel_ > 0) {
            cv::Mat blurred_x, blurred_y;
            gaussian_blur_bands(dx, blurred_x, kernel_, 0);
            gaussian_blur_bands(dy, blurred_y, kernel_, 0);
            dx = blurred_x;
            dy = blurred_y;
        }
        if (jitters_) {
            // The draws of dy follow those of dx, two raw outputs each: a
            // copy of the generator moved past dx's draws (its state only
            // twisted, a fraction of the cost of the draws) makes dy's while
            // the generator makes dx's, and the generator then goes on from
            // where the copy stands, as after drawing both in turn.
            const std::size_t pixels = static_cast<std::size_t>(h_) * static_cast<std::size_t>(w_);
            Rng after_x = rng;
            run_both([&] { rng.add_uniform(dx.ptr<float>(), pixels, -amplitude_, amplitude_); },
                     [&] {
                         after_x.discard(2 * static_cast<std::uint64_t>(pixels));
                         after_x.add_uniform(dy.ptr<float>(), pixels, -amplitude_, amplitude_);
                     });
            rng = after_x;
        }
        return {dx, dy};
    }

private:
    int h_, w_;
    double randomness_;
    float shift_;
    int regions_h_ = 2, regions_w_ = 2;
    std::size_t cells_ = 4;
    int interpolation_ = cv::INTER_NEAREST;
    int kernel_ = 0;  // Gaussian kernel after the stretch, 0 for none
    bool jitters_ = false;
    double amplitude_ = 0.0;
    double mask_below_ = 0.0;
};

}  // namespace

BoilMaps generate_varied_displacements(int h, int w, int region_size, int max_shift,
                                       double randomness, int num_variations, double chunkiness,
                                       BlendType blend_type, int seed) {
    const VariationPlan plan(h, w, region_size, max_shift, randomness, chunkiness, blend_type);
    Rng rng(static_cast<std::uint32_t>(seed));
    BoilMaps maps;
    if (num_variations > 0) maps.reserve(static_cast<std::size_t>(num_variations));
    for (int v = 0; v < num_variations; ++v) maps.push_back(plan.make(rng));
    return maps;
}

DisplacementPair generate_displacement_variation(int h, int w, int region_size, int max_shift,
                                                 double randomness, int num_variations,
                                                 double chunkiness, BlendType blend_type,
                                                 int seed, int index) {
    const VariationPlan plan(h, w, region_size, max_shift, randomness, chunkiness, blend_type);
    if (index < 0 || index >= num_variations)
        throw std::out_of_range("generate_displacement_variation: no variation " +
                                std::to_string(index) + " among " + std::to_string(num_variations));
    Rng rng(static_cast<std::uint32_t>(seed));
    rng.discard(plan.raw_outputs_per_variation() * static_cast<std::uint64_t>(index));
    return plan.make(rng);
}

cv::Mat apply_boil(const cv::Mat& frame, const cv::Mat& dx, const cv::Mat& dy,
                   const cv::Mat& edge_weight_map, double edge_blend) {
    build_effect_tables();
    check_frame(frame, "apply_boil");
    check_map(dx, frame.size(), "dx");
    check_map(dy, frame.size(), "dy");
    if (edge_blend > 0) check_map(edge_weight_map, frame.size(), "the edge map");
    const bool premultiplied = !is_opaque(frame);
    cv::Mat out(frame.size(), frame.type());
    for_each_band(frame.rows, [&](int y0, int y1) {
        boil_rows(frame, premultiplied, dx, dy, edge_blend,
                  [&](int y) { return edge_weight_map.ptr<float>(y); }, y0, y1, out);
    });
    return out;
}

cv::Mat boil_frame(const cv::Mat& frame, const cv::Mat& dx, const cv::Mat& dy,
                   double sensitivity, double edge_blend, ColourOrder order) {
    cv::Mat out;
    boil_frame(frame, dx, dy, sensitivity, edge_blend, order, out);
    return out;
}

void boil_frame(const cv::Mat& frame, const cv::Mat& dx, const cv::Mat& dy, double sensitivity,
                double edge_blend, ColourOrder order, cv::Mat& out) {
    build_effect_tables();
    check_frame(frame, "detect_color_edges");
    check_map(dx, frame.size(), "dx");
    check_map(dy, frame.size(), "dy");
    out.create(frame.size(), frame.type());
    CV_Assert(out.data != frame.data);
    const bool premultiplied = !is_opaque(frame);
    if (!(edge_blend > 0)) {
        // The edge map would not be read; only its failure remains.
        edge_exponent(sensitivity);
        for_each_band(frame.rows, [&](int y0, int y1) {
            boil_rows(frame, premultiplied, dx, dy, edge_blend, [](int) { return nullptr; }, y0,
                      y1, out);
        });
        return;
    }
    const EdgeGradients g = edge_gradients(frame, sensitivity, order, premultiplied);
    for_each_band(frame.rows, [&](int y0, int y1) {
        cv::Mat edges(y1 - y0, frame.cols, CV_32FC1);
        edge_rows(g, y0, y1, edges);
        boil_rows(frame, premultiplied, dx, dy, edge_blend,
                  [&](int y) { return edges.ptr<float>(y - y0); }, y0, y1, out);
    });
}

}  // namespace qm

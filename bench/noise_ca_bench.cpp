// The chromatic aberration and noise stages at 1920 x 1080, as the chain runs
// them once per frame.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "effects/chromatic_aberration.h"
#include "effects/noise.h"
#include "effects/settings.h"

namespace {

using namespace qm;

constexpr int H = 1080, W = 1920;

const cv::Mat& frame_1080p() {
    static const cv::Mat frame = [] {
        cv::Mat f(H, W, CV_8UC3);
        cv::RNG rng(7);
        rng.fill(f, cv::RNG::UNIFORM, 0, 256);
        return f;
    }();
    return frame;
}

// The machine is shared: besides the median, report the fastest repetition,
// which is the least disturbed by other work.
double fastest(const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); }

const char* const STYLES[] = {"grain_fine",  "grain_medium",  "grain_coarse",  "static",
                              "perlin_fine", "perlin_medium", "perlin_coarse", "scanlines"};

// Arguments: style index, density in hundredths, scale in tenths.
void BM_generate_noise_frame(benchmark::State& state) {
    const std::string style = STYLES[state.range(0)];
    const NoiseType type = noise_type_from_name(style);
    const double density = state.range(1) / 100.0;
    const double scale = state.range(2) / 10.0;
    state.SetLabel(style);
    int i = 0;
    for (auto _ : state) {
        auto field = generate_noise_frame(H, W, type, 0.3, scale, density, i++, 1.0);
        benchmark::DoNotOptimize(field->data);
    }
}
BENCHMARK(BM_generate_noise_frame)
    ->ArgsProduct({{0, 1, 2, 3, 4, 5, 6, 7}, {100}, {10}})
    ->Args({0, 50, 10})  // grain_fine with its mask: the most draws
    ->Args({0, 50, 20})  // ... and its 5 by 5 blur
    ->Args({3, 50, 10})  // static with its mask
    ->Args({6, 100, 5})  // perlin_coarse's largest page kernel (65)
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()
    ->UseRealTime()
    ->ComputeStatistics("min", fastest);

void BM_apply_noise_overlay(benchmark::State& state) {
    const auto field = generate_noise_frame(H, W, NoiseType::grain_medium, 0.3, 1.0, 1.0, 3, 1.0);
    for (auto _ : state) {
        cv::Mat out = apply_noise_overlay(frame_1080p(), field);
        benchmark::DoNotOptimize(out.data);
    }
}
BENCHMARK(BM_apply_noise_overlay)
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()
    ->UseRealTime()
    ->ComputeStatistics("min", fastest);

// Arguments: red, green and blue offsets, blur.
void BM_apply_chromatic_aberration(benchmark::State& state) {
    const int r = static_cast<int>(state.range(0)), g = static_cast<int>(state.range(1));
    const int b = static_cast<int>(state.range(2)), blur = static_cast<int>(state.range(3));
    for (auto _ : state) {
        cv::Mat out = apply_chromatic_aberration(frame_1080p(), r, g, b, blur);
        benchmark::DoNotOptimize(out.data);
    }
}
BENCHMARK(BM_apply_chromatic_aberration)
    ->Args({4, 0, -4, 0})
    ->Args({10, -3, -10, 0})
    ->Args({0, 0, 0, 1})
    ->Args({4, 0, -4, 2})
    ->Args({4, 0, -4, 5})
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()
    ->UseRealTime()
    ->ComputeStatistics("min", fastest);

}  // namespace

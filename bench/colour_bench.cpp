// What the colour conversion of previews costs at 1920 x 1080: one image as
// a player that honours a BT.709 clip's tags shows it, and one preview, which
// converts its two images (the original and the processed frame) before
// their JPEGs; the JPEGs alone beside them for scale.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "video/colour.h"

namespace {

using namespace qm;

constexpr int H = 1080, W = 1920;

const cv::Mat& frame_1080p() {
    static const cv::Mat frame = [] {
        // Smooth random colours: JPEG takes about as long as on a picture.
        cv::Mat f(H, W, CV_8UC3);
        cv::RNG rng(7);
        rng.fill(f, cv::RNG::UNIFORM, 0, 256);
        cv::GaussianBlur(f, f, cv::Size(15, 15), 0);
        return f;
    }();
    return frame;
}

// A BT.709 clip in limited range, decoded by OpenCV as BT.601 with the
// levels its 4:2:0 conversion loses.
SourceColour bt709() {
    SourceColour colour;
    colour.matrix = colour.primaries = colour.transfer = 1;
    colour.decode_error = {-1.0, -1.5, -1.0};
    return colour;
}

// The machine is shared: besides the median, report the fastest repetition,
// which is the least disturbed by other work.
double fastest(const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); }

void BM_shown_colours_one_image(benchmark::State& state) {
    const ShownColours shown(bt709());
    for (auto _ : state) {
        cv::Mat out = shown(frame_1080p());
        benchmark::DoNotOptimize(out.data);
    }
}
BENCHMARK(BM_shown_colours_one_image)
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()
    ->UseRealTime()
    ->ComputeStatistics("min", fastest);

// Argument: 1 with the conversion (a BT.709 clip), 0 without (untagged).
void BM_preview_images(benchmark::State& state) {
    const ShownColours shown = state.range(0) ? ShownColours(bt709()) : ShownColours();
    state.SetLabel(state.range(0) ? "BT.709: converted" : "untagged: as decoded");
    std::vector<uchar> jpeg;
    for (auto _ : state) {
        for (int image = 0; image < 2; ++image) {
            cv::imencode(".jpg", shown(frame_1080p()), jpeg, {cv::IMWRITE_JPEG_QUALITY, 85});
            benchmark::DoNotOptimize(jpeg.data());
        }
    }
}
BENCHMARK(BM_preview_images)
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()
    ->UseRealTime()
    ->ComputeStatistics("min", fastest);

}  // namespace

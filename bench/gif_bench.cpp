// GIF uploads: decoding a GIF into full RGB frames, and the whole conversion
// into a five-second clip (decoding twice, selecting, writing "mp4v"). The
// GIFs are ffmpeg's test pattern, so every frame differs everywhere.
#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <map>
#include <memory>
#include <stdexcept>
#include <string>

#include "bench/support.h"
#include "video/gif.h"

namespace {

using namespace qm;

struct GifFile {
    int width, height, frames, fps;
};

const GifFile kGifs[] = {
    {320, 240, 50, 10},    // 5 s at 10 fps: every frame shown once
    {640, 480, 150, 30},   // 5 s at 30 fps
    {1280, 720, 300, 20},  // 15 s at 20 fps: two thirds decoded but never shown
};

bench::ScratchDir& folder() {
    static bench::ScratchDir dir;
    return dir;
}

std::string gif_path(const GifFile& g) {
    static std::map<int, std::string> made;
    const int key = g.width * 100000 + g.frames;
    if (auto it = made.find(key); it != made.end()) return it->second;
    std::string path = (folder() / ("bench_" + std::to_string(g.width) + "_" + std::to_string(g.frames) + ".gif")).string();
    bench::make_media(path, g.width, g.height, g.frames, g.fps);
    made[key] = path;
    return path;
}

double peak_rss_mib() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

void BM_DecodeGif(benchmark::State& state) {
    const GifFile& g = kGifs[state.range(0)];
    const std::string path = gif_path(g);
    for (auto _ : state) {
        DecodedGif gif = decode_gif(path);
        benchmark::DoNotOptimize(gif.frames.data());
    }
    state.counters["frames/s"] = benchmark::Counter(static_cast<double>(g.frames) * state.iterations(),
                                                    benchmark::Counter::kIsRate);
    state.counters["peak_rss_MiB"] = peak_rss_mib();
    state.SetLabel(std::to_string(g.width) + "x" + std::to_string(g.height) + " x " + std::to_string(g.frames));
}

void BM_ConvertGif(benchmark::State& state) {
    const GifFile& g = kGifs[state.range(0)];
    const std::string path = gif_path(g);
    const std::string out = (folder() / "out.mp4").string();
    int written = 0;
    for (auto _ : state) {
        GifConversion result = convert_gif_to_video(path, out, 5.0);
        written = result.total_frames;
    }
    state.counters["output_frames"] = written;
    state.counters["peak_rss_MiB"] = peak_rss_mib();
    state.SetLabel(std::to_string(g.width) + "x" + std::to_string(g.height) + " x " + std::to_string(g.frames));
}

// Conversions run before the decodes so that the peak memory they report
// is their own (the 720p decode keeps all 300 frames).
BENCHMARK(BM_ConvertGif)->DenseRange(0, 2)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_DecodeGif)->DenseRange(0, 2)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

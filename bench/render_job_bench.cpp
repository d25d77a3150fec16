// Where a render job's time goes at 1080p: decoding, the frame chain, the
// intermediate writer, and the whole frame loop of process_video_task with
// one and with several chain threads (no final encode).
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <opencv2/core.hpp>
#include <opencv2/videoio.hpp>

#include "bench/support.h"
#include "effects/chain.h"
#include "video/render_job.h"

namespace {
namespace fs = std::filesystem;

// Four benchmarks share one generated clip, which clip() makes on first use and the others open by
// path. Decoding is timed alone; the chain and the intermediate writer take frames decoded before
// their timed loops, so reading the clip does not count there, while the last benchmark runs a
// whole job from the clip's path. All four report wall time and count frames as items, so their
// rates can be compared.
constexpr int FRAMES = 30;

// A 1920x1080 clip of FRAMES frames, made once.
const fs::path& clip() {
    // dir comes before path because path's initialiser uses it. Both are static, so the folder
    // outlasts the benchmark runs and goes when the program ends.
    static qm::bench::ScratchDir dir;
    static fs::path path = [] {
        fs::path p = dir / "clip.mp4";
        qm::bench::make_media(p, 1920, 1080, FRAMES, 30);
        return p;
    }();
    return path;
}

std::vector<cv::Mat> decoded_frames() {
    cv::VideoCapture cap(clip().string());
    std::vector<cv::Mat> frames;
    // read() may reuse f's buffer for the next frame; without clone() the stored matrices could
    // share pixels.
    for (cv::Mat f; cap.read(f);) frames.push_back(f.clone());
    return frames;
}

void BM_Decode(benchmark::State& state) {
    for (auto _ : state) {
        // Opening the file is timed too, once for every 30 frames.
        cv::VideoCapture cap(clip().string());
        int n = 0;
        for (cv::Mat f; cap.read(f);) ++n;
        benchmark::DoNotOptimize(n);
    }
    state.SetItemsProcessed(state.iterations() * FRAMES);
}
BENCHMARK(BM_Decode)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ChainPerFrame(benchmark::State& state) {
    const std::vector<cv::Mat> frames = decoded_frames();
    const qm::EffectParams params;
    const qm::BoilMaps maps = qm::make_boil_maps(1080, 1920, params);
    int i = 0;
    for (auto _ : state) {
        // The source frames wrap while the effect's index keeps growing: with 30 frames, i = 31
        // takes frames[1] but passes 31. The clip must give at least one frame, since the modulo
        // divides by their number.
        cv::Mat out = qm::apply_frame_effects(frames[i % frames.size()], i, params, maps, 1080, 1920,
                                             qm::FALLBACK_FRAME_RATE);
        benchmark::DoNotOptimize(out.data);
        ++i;
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ChainPerFrame)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_WriteIntermediate(benchmark::State& state) {
    const std::vector<cv::Mat> frames = decoded_frames();
    qm::bench::ScratchDir dir;
    for (auto _ : state) {
        cv::VideoWriter writer((dir / "out.mp4").string(), cv::VideoWriter::fourcc('m', 'p', '4', 'v'),
                               30.0, cv::Size(1920, 1080), true);
        for (const auto& f : frames) writer.write(f);
        writer.release();
    }
    state.SetItemsProcessed(state.iterations() * FRAMES);
}
BENCHMARK(BM_WriteIntermediate)->Unit(benchmark::kMillisecond)->UseRealTime();

// The whole frame loop; the encoder is absent, so the job ends after it.
void BM_RenderFrames(benchmark::State& state) {
    qm::bench::ScratchDir dir;
    qm::RenderOptions options;
    // Arg(1), Arg(2) and Arg(4) below arrive here as the worker count.
    options.workers = static_cast<int>(state.range(0));
    for (auto _ : state) {
        qm::JobStatus last;
        qm::process_video_task(
            {clip().string(), (dir / "out.mp4").string(), qm::AnimatedParams{}, "/nonexistent/ffmpeg"},
            [&](const qm::JobStatus& record) {
                last = record;
                return true;
            },
            options);
        // Each record overwrites the one before, so the last one decides; a job that ended early
        // shows as an error and not as a fast run.
        if (last.status != qm::JobState::complete) state.SkipWithError("job failed");
    }
    state.SetItemsProcessed(state.iterations() * FRAMES);
}
BENCHMARK(BM_RenderFrames)->Arg(1)->Arg(2)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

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

#include "effects/chain.h"
#include "service/state.h"
#include "tests/support/media.h"
#include "tests/support/process.h"
#include "video/render_job.h"

namespace {
namespace fs = std::filesystem;

constexpr int FRAMES = 30;

// A 1920x1080 clip of FRAMES frames, made once.
const fs::path& clip() {
    static qm::test::TempDir dir;
    static fs::path path = [] {
        fs::path p = dir / "clip.mp4";
        qm::test::make_clip(p, {.width = 1920, .height = 1080, .frames = FRAMES, .fps = "30",
                                .pattern = "testsrc2"});
        return p;
    }();
    return path;
}

std::vector<cv::Mat> decoded_frames() {
    cv::VideoCapture cap(clip().string());
    std::vector<cv::Mat> frames;
    for (cv::Mat f; cap.read(f);) frames.push_back(f.clone());
    return frames;
}

void BM_Decode(benchmark::State& state) {
    for (auto _ : state) {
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
        cv::Mat out = qm::apply_frame_effects(frames[i % frames.size()], i, params, maps, 1080, 1920);
        benchmark::DoNotOptimize(out.data);
        ++i;
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ChainPerFrame)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_WriteIntermediate(benchmark::State& state) {
    const std::vector<cv::Mat> frames = decoded_frames();
    qm::test::TempDir dir;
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
    qm::FFMPEG_PATH = "/nonexistent/ffmpeg";
    qm::test::TempDir dir;
    qm::RenderOptions options;
    options.workers = static_cast<int>(state.range(0));
    for (auto _ : state) {
        const std::string job_id = qm::new_uuid();
        qm::processing_status.put(job_id, {"processing", 0, "Starting...", std::nullopt});
        qm::process_video_task(job_id, clip().string(), (dir / "out.mp4").string(), qm::EffectParams{},
                               options);
        if (qm::processing_status.get(job_id)->status != "complete") state.SkipWithError("job failed");
    }
    state.SetItemsProcessed(state.iterations() * FRAMES);
}
BENCHMARK(BM_RenderFrames)->Arg(1)->Arg(2)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

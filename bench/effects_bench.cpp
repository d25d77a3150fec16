// The effects at 1920 x 1080 with the default settings, and the preview
// routes called in-process on a stored 1080p upload (server time, no HTTP).
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <memory>
#include <stdexcept>

#include <opencv2/videoio.hpp>

#include "effects/chain.h"
#include "bench/support.h"
#include "service/routes.h"
#include "service/state.h"

namespace {

using namespace qm;

constexpr int H = 1080, W = 1920;

struct Fixture {
    bench::ScratchDir dir;
    ServiceState service{ServiceConfig{}};
    std::string clip;
    cv::Mat frame;
    cv::Mat grainy;  // the same frame with camera-like noise: many distinct gradients
    EffectParams params;
    BoilMaps maps;
    cv::Mat edges;

    Fixture() {
        clip = (dir / "clip_1080p.mp4").string();
        bench::make_media(clip, W, H, 12);
        cv::VideoCapture capture(clip);
        if (!capture.read(frame)) throw std::runtime_error("cannot decode the 1080p clip");
        cv::Mat noise(frame.size(), CV_16SC3);
        cv::theRNG().state = 12345;
        cv::randn(noise, 0, 6);
        cv::Mat sum;
        cv::add(frame, noise, sum, cv::noArray(), CV_16SC3);
        sum.convertTo(grainy, CV_8UC3);
        maps = make_boil_maps(H, W, params);
        edges = detect_color_edges(frame, params.edge_sens);
        service.uploaded_videos.put("bench", UploadRecord{clip, 12, W, H, "clip_1080p"});
    }
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

// CPU time of the whole process (every thread), in milliseconds.
double process_cpu_ms() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    auto ms = [](const timeval& t) { return t.tv_sec * 1e3 + t.tv_usec / 1e3; };
    return ms(usage.ru_utime) + ms(usage.ru_stime);
}

// Reports the CPU time of all threads per iteration besides the wall time:
// on a shared machine the wall time depends on the load, the sum much less.
class CpuCounter {
public:
    explicit CpuCounter(benchmark::State& state) : state_(state), start_(process_cpu_ms()) {}
    ~CpuCounter() {
        state_.counters["all_threads_cpu_ms"] = benchmark::Counter(
            (process_cpu_ms() - start_) / static_cast<double>(state_.iterations()));
    }

private:
    benchmark::State& state_;
    double start_;
};

// Argument 0: the test pattern frame; 1: the same frame with camera-like noise.
void BM_apply_frame_effects(benchmark::State& state) {
    auto& f = fixture();
    const cv::Mat& frame = state.range(0) == 0 ? f.frame : f.grainy;
    int i = 0;
    CpuCounter cpu(state);
    for (auto _ : state) {
        cv::Mat out = apply_frame_effects(frame, i++, f.params, f.maps, H, W, FALLBACK_FRAME_RATE);
        benchmark::DoNotOptimize(out.data);
    }
}

void BM_generate_varied_displacements(benchmark::State& state) {
    auto& f = fixture();
    CpuCounter cpu(state);
    for (auto _ : state) {
        BoilMaps maps = make_boil_maps(H, W, f.params);
        benchmark::DoNotOptimize(maps.data());
    }
}

void BM_detect_color_edges(benchmark::State& state) {
    auto& f = fixture();
    CpuCounter cpu(state);
    for (auto _ : state) {
        cv::Mat edges = detect_color_edges(f.frame, f.params.edge_sens);
        benchmark::DoNotOptimize(edges.data);
    }
}

void BM_apply_boil(benchmark::State& state) {
    auto& f = fixture();
    CpuCounter cpu(state);
    for (auto _ : state) {
        cv::Mat out = apply_boil(f.frame, f.maps[1].first, f.maps[1].second, f.edges, f.params.edge_weight);
        benchmark::DoNotOptimize(out.data);
    }
}

// One route called repeatedly on the stored 1080p upload with the given
// query beside upload_id.
void run_route(benchmark::State& state,
               void (*route)(ServiceState&, const httplib::Request&, httplib::Response&),
               const char* name, const char* value) {
    auto& f = fixture();
    httplib::Request req;
    req.params.emplace("upload_id", "bench");
    req.params.emplace(name, value);
    CpuCounter cpu(state);
    for (auto _ : state) {
        httplib::Response res;
        route(f.service, req, res);
        if (res.status != 200) state.SkipWithError("the route failed");
        benchmark::DoNotOptimize(res.body.data());
    }
}

void BM_preview_route(benchmark::State& state) { run_route(state, routes::preview, "frame", "0"); }

void BM_preview_batch_route(benchmark::State& state) {
    run_route(state, routes::preview_batch, "num_frames", "12");
}

#define QM_BENCH(fn) \
    BENCHMARK(fn)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(7)->ReportAggregatesOnly(true)

QM_BENCH(BM_apply_frame_effects)->ArgName("grainy")->Arg(0)->Arg(1)->MinTime(1.0);
QM_BENCH(BM_generate_varied_displacements);
QM_BENCH(BM_detect_color_edges)->MinTime(1.0);
QM_BENCH(BM_apply_boil)->MinTime(1.0);
QM_BENCH(BM_preview_route);
QM_BENCH(BM_preview_batch_route)->Iterations(2);

}  // namespace

// The effects at 1920 x 1080 with the default settings (on frames without
// and with alpha), and the preview
// routes called in-process on a stored 1080p upload (server time, no HTTP).
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <memory>
#include <stdexcept>
#include <vector>

#include <opencv2/imgproc.hpp>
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
    std::vector<cv::Mat> grainy_run;  // four frames of the clip, each with noise of its own
    EffectParams params;
    BoilMaps maps;
    cv::Mat edges;
    cv::Mat opaque_bgra;  // the frame with alpha 255 everywhere
    cv::Mat artwork;      // the frame as shapes with soft edges on transparency
    cv::Mat translucent;  // the frame half transparent everywhere, alpha varying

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
        for (int i = 0; i < 4; ++i) {
            cv::Mat decoded, noisy;
            if (!capture.read(decoded)) throw std::runtime_error("cannot decode the 1080p clip");
            cv::randn(noise, 0, 6);
            cv::add(decoded, noise, sum, cv::noArray(), CV_16SC3);
            sum.convertTo(noisy, CV_8UC3);
            grainy_run.push_back(noisy);
        }
        maps = make_boil_maps(H, W, params);
        edges = detect_color_edges(frame, params.edge_sens);
        cv::cvtColor(frame, opaque_bgra, cv::COLOR_BGR2BGRA);
        // Discs and a band with anti-aliased edges over about half the frame.
        cv::Mat alpha(H, W, CV_8UC1, cv::Scalar(0));
        for (int i = 0; i < 12; ++i)
            cv::circle(alpha, cv::Point(160 + 140 * i, 300 + 40 * (i % 5)), 150 + 10 * (i % 3),
                       cv::Scalar(255), cv::FILLED, cv::LINE_AA);
        cv::rectangle(alpha, cv::Rect(0, 700, W, 200), cv::Scalar(255), cv::FILLED);
        artwork = with_alpha(frame, alpha);
        cv::Mat ramp(H, W, CV_8UC1);
        for (int y = 0; y < H; ++y)
            for (int x = 0; x < W; ++x) ramp.at<uchar>(y, x) = static_cast<uchar>(40 + (x + y) % 180);
        translucent = with_alpha(frame, ramp);
        service.uploaded_videos.put("bench", UploadRecord{clip, 12, W, H, "clip_1080p"});
    }

    static cv::Mat with_alpha(const cv::Mat& bgr, const cv::Mat& alpha) {
        cv::Mat planes[4];
        cv::split(bgr, planes);
        planes[3] = alpha;
        cv::Mat out;
        cv::merge(planes, 4, out);
        return out;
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

// Argument 0: the test pattern frame; 1: the same frame with camera-like
// noise; 2: four frames with noise in turn, as a clip gives them (nothing
// kept from one frame serves the next).
void BM_apply_frame_effects(benchmark::State& state) {
    auto& f = fixture();
    const cv::Mat& frame = state.range(0) == 0 ? f.frame : f.grainy;
    int i = 0;
    CpuCounter cpu(state);
    for (auto _ : state) {
        const cv::Mat& input = state.range(0) == 2 ? f.grainy_run[static_cast<std::size_t>(i % 4)] : frame;
        cv::Mat out = apply_frame_effects(input, i++, f.params, f.maps, H, W, FALLBACK_FRAME_RATE);
        benchmark::DoNotOptimize(out.data);
    }
}

// The chain on frames with alpha. Argument 0: the frame with alpha 255
// everywhere; 1: shapes with soft edges on transparency; 2: half
// transparent everywhere (every pixel's colour divided by its alpha).
void BM_apply_frame_effects_alpha(benchmark::State& state) {
    auto& f = fixture();
    const cv::Mat& frame =
        state.range(0) == 0 ? f.opaque_bgra : state.range(0) == 1 ? f.artwork : f.translucent;
    int i = 0;
    CpuCounter cpu(state);
    for (auto _ : state) {
        cv::Mat out = apply_frame_effects(frame, i++, f.params, f.maps, H, W, FALLBACK_FRAME_RATE);
        benchmark::DoNotOptimize(out.data);
    }
}

// Every stage at work (aberration with blur, grain): argument 0 the frame
// without alpha, 1 the shapes with soft edges on transparency.
void BM_apply_frame_effects_all_stages(benchmark::State& state) {
    auto& f = fixture();
    const cv::Mat& frame = state.range(0) == 0 ? f.frame : f.artwork;
    EffectParams params = f.params;
    params.ca_red = 3;
    params.ca_blue = -2;
    params.ca_blur = 1;
    params.noise_type = NoiseType::grain_medium;
    params.noise_intensity = 0.2;
    int i = 0;
    CpuCounter cpu(state);
    for (auto _ : state) {
        cv::Mat out = apply_frame_effects(frame, i++, params, f.maps, H, W, FALLBACK_FRAME_RATE);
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

QM_BENCH(BM_apply_frame_effects)->ArgName("grainy")->Arg(0)->Arg(1)->Arg(2)->MinTime(1.0);
QM_BENCH(BM_apply_frame_effects_alpha)->ArgName("alpha")->Arg(0)->Arg(1)->Arg(2)->MinTime(1.0);
QM_BENCH(BM_apply_frame_effects_all_stages)->ArgName("alpha")->Arg(0)->Arg(1)->MinTime(1.0);
QM_BENCH(BM_generate_varied_displacements);
QM_BENCH(BM_detect_color_edges)->MinTime(1.0);
QM_BENCH(BM_apply_boil)->MinTime(1.0);
QM_BENCH(BM_preview_route);
QM_BENCH(BM_preview_batch_route)->Iterations(2);

}  // namespace

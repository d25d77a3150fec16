// The frei0r plugin at 1920 x 1080 with the default settings, against the
// chain it wraps, on the same frame, opaque and with alpha: what a host pays
// per frame beside the chain's own time, and what one instance
// holds once it has made all of its boil variations.
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <malloc.h>

#include <stdexcept>

#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

extern "C" {
#include <frei0r.h>
}

#include "bench/support.h"
#include "effects/chain.h"

namespace {

using namespace qm;

constexpr int H = 1080, W = 1920;

struct Plugin {
    void* handle;
    decltype(&f0r_construct) construct;
    decltype(&f0r_destruct) destruct;
    decltype(&f0r_set_param_value) set_param;
    decltype(&f0r_update) update;

    Plugin() {
        handle = dlopen(QM_PLUGIN_PATH, RTLD_NOW | RTLD_LOCAL);
        if (!handle) throw std::runtime_error(dlerror());
        reinterpret_cast<decltype(&f0r_init)>(dlsym(handle, "f0r_init"))();
        construct = reinterpret_cast<decltype(construct)>(dlsym(handle, "f0r_construct"));
        destruct = reinterpret_cast<decltype(destruct)>(dlsym(handle, "f0r_destruct"));
        set_param = reinterpret_cast<decltype(set_param)>(dlsym(handle, "f0r_set_param_value"));
        update = reinterpret_cast<decltype(update)>(dlsym(handle, "f0r_update"));
    }
};

struct Fixture {
    bench::ScratchDir dir;
    Plugin plugin;
    cv::Mat bgr;
    cv::Mat rgba;
    cv::Mat bgra_art;  // shapes with soft edges on transparency
    cv::Mat rgba_art;  // the same, red first, as hosts hand it over
    EffectParams params;
    BoilMaps maps;

    Fixture() {
        const std::string clip = (dir / "clip_1080p.mp4").string();
        bench::make_media(clip, W, H, 2);
        cv::VideoCapture capture(clip);
        if (!capture.read(bgr)) throw std::runtime_error("cannot decode the 1080p clip");
        cv::cvtColor(bgr, rgba, cv::COLOR_BGR2RGBA);
        cv::Mat alpha(H, W, CV_8UC1, cv::Scalar(0));
        for (int i = 0; i < 12; ++i)
            cv::circle(alpha, cv::Point(160 + 140 * i, 300 + 40 * (i % 5)), 150 + 10 * (i % 3),
                       cv::Scalar(255), cv::FILLED, cv::LINE_AA);
        cv::rectangle(alpha, cv::Rect(0, 700, W, 200), cv::Scalar(255), cv::FILLED);
        cv::cvtColor(bgr, bgra_art, cv::COLOR_BGR2BGRA);
        const int to_alpha[] = {0, 3};
        cv::mixChannels(&alpha, 1, &bgra_art, 1, to_alpha, 1);
        cv::cvtColor(bgra_art, rgba_art, cv::COLOR_BGRA2RGBA);
        maps = make_boil_maps(H, W, params);
    }
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

constexpr int CYCLE = 8;  // frames over which every default variation is used

// Argument 0: the opaque frame (the chain on its three channels); 1: the
// frame with alpha (the chain on its four).
void BM_chain_frame(benchmark::State& state) {
    auto& f = fixture();
    const cv::Mat& frame = state.range(0) == 0 ? f.bgr : f.bgra_art;
    int i = 0;
    for (auto _ : state) {
        cv::Mat out =
            apply_frame_effects(frame, i++ % CYCLE, f.params, f.maps, H, W, FALLBACK_FRAME_RATE);
        benchmark::DoNotOptimize(out.data);
    }
}

void BM_plugin_update(benchmark::State& state) {
    auto& f = fixture();
    const cv::Mat& in = state.range(0) == 0 ? f.rgba : f.rgba_art;
    f0r_instance_t instance = f.plugin.construct(W, H);
    cv::Mat out(H, W, CV_8UC4);
    // Every variation made first, as after the first frames of a clip.
    for (int i = 0; i < CYCLE; ++i)
        f.plugin.update(instance, i * 1000.0 / 30, in.ptr<uint32_t>(), out.ptr<uint32_t>());
    int i = CYCLE;
    for (auto _ : state) {
        f.plugin.update(instance, (i++ % 100000) * 1000.0 / 30, in.ptr<uint32_t>(),
                        out.ptr<uint32_t>());
        benchmark::DoNotOptimize(out.data);
    }
    f.plugin.destruct(instance);
}

// The heap one 1080p instance holds with all 8 variations made (the most
// the settings allow).
void BM_plugin_instance_memory(benchmark::State& state) {
    auto& f = fixture();
    cv::Mat out(H, W, CV_8UC4);
    for (auto _ : state) {
        malloc_trim(0);
        const std::size_t before = mallinfo2().uordblks;
        f0r_instance_t instance = f.plugin.construct(W, H);
        double eight = 1.0;  // variations: 1 of 2 to 8
        f.plugin.set_param(instance, &eight, 4);
        double one = 0.0;  // hold 1: a new variation every frame
        f.plugin.set_param(instance, &one, 3);
        for (int i = 0; i < 8; ++i)
            f.plugin.update(instance, i * 1000.0 / 30, f.rgba.ptr<uint32_t>(), out.ptr<uint32_t>());
        state.counters["held_MB"] =
            static_cast<double>(mallinfo2().uordblks - before) / (1024.0 * 1024.0);
        f.plugin.destruct(instance);
    }
}

#define QM_BENCH(fn) \
    BENCHMARK(fn)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(7)->ReportAggregatesOnly(true)

QM_BENCH(BM_chain_frame)->ArgName("alpha")->Arg(0)->Arg(1)->MinTime(1.0);
QM_BENCH(BM_plugin_update)->ArgName("alpha")->Arg(0)->Arg(1)->MinTime(1.0);
BENCHMARK(BM_plugin_instance_memory)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

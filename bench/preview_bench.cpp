// Preview requests as the page makes them, as full HTTP round trips to the
// real service in a process of its own (with the Accept-Encoding a browser
// sends), on a 10 s 1920x1080 30 fps clip made with libx264's defaults (key
// frames 250 frames apart), paused at frame 150:
//
//   BoilSettingChanged/chunky   /preview after the randomness moved to a value
//   BoilSettingChanged/smooth   not asked before (Chunky, Smooth edge blend)
//   NoiseSettingChanged         the same after the intensity of medium grain
//                               moved
//   AberrationSettingChanged    the same after the red offset moved
//   ScrubForward                /preview of the next frame, frame after frame
//   BatchAfterSliderChange      /preview_batch of 30 frames after the
//                               randomness moved (the live preview's request)
//   ScrubForwardGrain           ScrubForward with fine grain and shift 5,
//                               from frame 101 on
//   ScrubForwardKeyed           the same with `shift` and the grain's
//                               intensity keyed over the clip, from frame 201
//                               on (frames neither has read before)
//   Stream/1080p, Stream/2160p  /preview_stream from frame 0 at a 960x540
//                               display size, looping, for 600 frames: time to
//                               the first frame, the rate frames arrive at,
//                               and the service's resident memory above idle
//                               (the 2160p case makes a 4K clip of its own)
//   FirstVisit/...              the cases of the fresh-previews table at
//                               1080p and 2160p, each on a fresh service and
//                               upload (see BM_FirstVisit)
//
// Every iteration is one request; its time is the iteration's time, and the
// counters give the median and the 90th percentile in milliseconds (and the
// target median). The service is the tests' host program (qm_test_server,
// built with the tests, or the program QM_PREVIEW_BENCH_SERVER names); it
// inherits this program's environment, QM_PREVIEW_CACHE_MB included.
// QM_PREVIEW_BENCH_CLIP names a clip to use instead of making one.
//
//   cmake -S . -B build-release -DCMAKE_BUILD_TYPE=Release
//   cmake --build build-release --target preview_bench qm_test_server
//   build-release/bench/preview_bench --benchmark_min_time=20
//   build-release/bench/preview_bench --benchmark_filter=FirstVisit
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "bench/support.h"
#include "system/child_process.h"

namespace {
namespace fs = std::filesystem;
using Query = std::vector<std::pair<std::string, std::string>>;

constexpr int PAUSED_FRAME = 150;

// What a browser sends with the page's requests.
const httplib::Headers BROWSER_HEADERS = {{"Accept-Encoding", "gzip, deflate, br, zstd"}};

int free_loopback_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        throw std::runtime_error("no free loopback port");
    ::close(fd);
    return ntohs(address.sin_port);
}

std::string server_program() {
    if (const char* path = std::getenv("QM_PREVIEW_BENCH_SERVER")) return path;
#ifdef QM_TEST_SERVER_PATH
    return QM_TEST_SERVER_PATH;
#else
    throw std::runtime_error("set QM_PREVIEW_BENCH_SERVER to the qm_test_server program");
#endif
}

// The test clip of a size: 10 s at 30 fps made with libx264's defaults (key
// frames 250 frames apart), made once for the program. QM_PREVIEW_BENCH_CLIP
// names a 1920x1080 clip to use instead.
const fs::path& clip_of(int width, int height) {
    static qm::bench::ScratchDir dir;
    static std::map<std::pair<int, int>, fs::path> made;
    auto& clip = made[{width, height}];
    if (!clip.empty()) return clip;
    const char* given = std::getenv("QM_PREVIEW_BENCH_CLIP");
    if (given && width == 1920 && height == 1080) return clip = given;
    const fs::path path = dir / ("clip-" + std::to_string(width) + "x" + std::to_string(height) + ".mp4");
    qm::bench::run_ffmpeg({"-f", "lavfi", "-i",
                           "testsrc2=size=" + std::to_string(width) + "x" + std::to_string(height) +
                               ":rate=30",
                           "-t", "10", "-c:v", "libx264", "-pix_fmt", "yuv420p", path.string()});
    return clip = path;
}

// A service in a process of its own with a clip uploaded to it, ended with
// the object.
class Session {
public:
    // The 1920x1080 and 3840x2160 sessions shared by the benchmarks that
    // tolerate what earlier ones left in the service's caches.
    static Session& get() {
        static Session session(1920, 1080);
        return session;
    }
    static Session& get_4k() {
        static Session session(3840, 2160);
        return session;
    }

    // A fresh service, and a fresh upload of the clip of this size.
    Session(int width, int height) {
        const fs::path& clip = clip_of(width, height);
        fs::create_directories(dir_ / "uploads");
        fs::create_directories(dir_ / "outputs");
        const int port = free_loopback_port();
        pid_ = qm::start_child({server_program(),
                                {"--port", std::to_string(port), "--uploads", (dir_ / "uploads").string(),
                                 "--outputs", (dir_ / "outputs").string()}});
        client_ = std::make_unique<httplib::Client>("127.0.0.1", port);
        client_->set_read_timeout(std::chrono::seconds(300));
        for (int attempt = 0;; ++attempt) {
            if (auto res = client_->Get("/config"); res && res->status == 200) break;
            if (attempt == 200) throw std::runtime_error("the service did not start");
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        std::ifstream in(clip, std::ios::binary);
        std::stringstream bytes;
        bytes << in.rdbuf();
        auto res = client_->Post("/upload", httplib::MultipartFormDataItems{
                                                 {"video", bytes.str(), "clip.mp4", "video/mp4"}});
        if (!res || res->status != 200) throw std::runtime_error("upload failed");
        const auto reply = nlohmann::json::parse(res->body);
        upload_id_ = reply["upload_id"];
        total_frames_ = reply["total_frames"];
    }

    ~Session() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            qm::wait_child(pid_);
        }
    }
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    pid_t pid() const { return pid_; }
    httplib::Client& client() { return *client_; }
    const std::string& upload_id() const { return upload_id_; }
    int total_frames() const { return total_frames_; }

    // One request; its wall time in seconds. Throws unless it is answered 200.
    double get(const std::string& route, const Query& query) {
        std::string path = route + "?upload_id=" + upload_id_;
        for (const auto& [k, v] : query)
            path += "&" + k + "=" + httplib::detail::encode_query_param(v);
        const auto start = std::chrono::steady_clock::now();
        auto res = client_->Get(path, BROWSER_HEADERS);
        const auto end = std::chrono::steady_clock::now();
        if (!res || res->status != 200)
            throw std::runtime_error(path + " failed" + (res ? ": " + std::to_string(res->status) : ""));
        return std::chrono::duration<double>(end - start).count();
    }

private:
    qm::bench::ScratchDir dir_;
    pid_t pid_ = -1;
    std::unique_ptr<httplib::Client> client_;
    std::string upload_id_;
    int total_frames_ = 0;
};

// The median and 90th percentile of request times in milliseconds, and the
// target median.
void report(benchmark::State& state, std::vector<double> ms, double target_ms) {
    if (ms.empty()) return;
    std::sort(ms.begin(), ms.end());
    state.counters["median_ms"] = ms[ms.size() / 2];
    state.counters["p90_ms"] = ms[std::min(ms.size() - 1, ms.size() * 9 / 10)];
    state.counters["target_ms"] = target_ms;
}

// Runs one request per iteration and reports their median and 90th
// percentile. `warm_up` runs before the timed requests; `request(k)` makes
// the k-th request and returns its time.
template <class WarmUp, class Request>
void run_requests(benchmark::State& state, double target_ms, WarmUp&& warm_up, Request&& request) {
    std::vector<double> ms;
    try {
        Session& session = Session::get();
        warm_up(session);
        long k = 0;
        for (auto _ : state) {
            const double seconds = request(session, k++);
            state.SetIterationTime(seconds);
            ms.push_back(seconds * 1000.0);
        }
    } catch (const std::exception& e) {
        state.SkipWithError(e.what());
        return;
    }
    report(state, std::move(ms), target_ms);
}

// A setting value not asked for before in this run: the cache holds nothing
// made from it.
std::string fresh_value(double base, long k) {
    return std::to_string(base + 1e-5 * static_cast<double>(k + 1));
}

void BM_BoilSettingChanged(benchmark::State& state, const char* wave) {
    run_requests(
        state, 40,
        [&](Session& s) {
            s.get("/preview", {{"frame", std::to_string(PAUSED_FRAME)}, {"wave_type", wave}});
        },
        [&](Session& s, long k) {
            return s.get("/preview", {{"frame", std::to_string(PAUSED_FRAME)}, {"wave_type", wave},
                                      {"random", fresh_value(0.5, k)}});
        });
}
BENCHMARK_CAPTURE(BM_BoilSettingChanged, chunky, "noise")
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_BoilSettingChanged, smooth, "sine")
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

void BM_NoiseSettingChanged(benchmark::State& state) {
    const Query noise = {{"frame", std::to_string(PAUSED_FRAME)}, {"noise_type", "grain_medium"}};
    run_requests(
        state, 25, [&](Session& s) { s.get("/preview", noise); },
        [&](Session& s, long k) {
            Query query = noise;
            query.emplace_back("noise_intensity", fresh_value(0.2, k));
            return s.get("/preview", query);
        });
}
BENCHMARK(BM_NoiseSettingChanged)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_AberrationSettingChanged(benchmark::State& state) {
    run_requests(
        state, 25, [&](Session& s) { s.get("/preview", {{"frame", std::to_string(PAUSED_FRAME)}}); },
        [&](Session& s, long k) {
            // -10 to 10 and back, never the same value twice in a row.
            const long step = k % 40;
            const long red = step < 20 ? -10 + step : 10 - (step - 20);
            return s.get("/preview",
                         {{"frame", std::to_string(PAUSED_FRAME)}, {"ca_red", std::to_string(red)}});
        });
}
BENCHMARK(BM_AberrationSettingChanged)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_ScrubForward(benchmark::State& state) {
    run_requests(
        state, 35, [&](Session& s) { s.get("/preview", {{"frame", "0"}}); },
        [&](Session& s, long k) {
            return s.get("/preview", {{"frame", std::to_string((k + 1) % s.total_frames())}});
        });
}
BENCHMARK(BM_ScrubForward)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_BatchAfterSliderChange(benchmark::State& state) {
    run_requests(
        state, 450, [&](Session& s) { s.get("/preview_batch", {{"num_frames", "30"}}); },
        [&](Session& s, long k) {
            return s.get("/preview_batch", {{"num_frames", "30"}, {"random", fresh_value(0.6, k)}});
        });
}
BENCHMARK(BM_BatchAfterSliderChange)->UseManualTime()->Unit(benchmark::kMillisecond);

// Scrubbing with grain and a larger shift, plain (frames 101 on) or with the
// shift and the intensity keyed over the clip (frames 201 on): the same work
// but for the keys, on frames neither has read before.
void scrub_with(benchmark::State& state, int first, const Query& settings) {
    run_requests(
        state, 35,
        [&](Session& s) {
            Query query = settings;
            query.emplace_back("frame", std::to_string(first - 1));
            s.get("/preview", query);
        },
        [&](Session& s, long k) {
            Query query = settings;
            query.emplace_back("frame", std::to_string(first + k % 99));
            return s.get("/preview", query);
        });
}

void BM_ScrubForwardGrain(benchmark::State& state) {
    scrub_with(state, 101, {{"shift", "5"}, {"noise_type", "grain_fine"}, {"noise_intensity", "0.2"}});
}
BENCHMARK(BM_ScrubForwardGrain)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_ScrubForwardKeyed(benchmark::State& state) {
    scrub_with(state, 201,
               {{"shift", R"([{"frame":0,"value":1},{"frame":299,"value":10}])"},
                {"noise_type", "grain_fine"},
                {"noise_intensity", R"([{"frame":0,"value":0},{"frame":299,"value":0.4}])"}});
}
BENCHMARK(BM_ScrubForwardKeyed)->UseManualTime()->Unit(benchmark::kMillisecond);

// First visits, as a user meets them: every case runs on a service of its
// own, started for it, with the clip uploaded afresh, and asks only frames and
// setting values that service has not seen; the user paused at frame 150 and
// looked at it once before (the warm-up). Full-size replies, as at the
// page's 1:1, and (the cases named .../in_960x540) replies fitted to a
// 960x540 box, as the page asks for an image box of that size. Each case
// makes 16 timed requests (8 batches), and reports their median and 90th
// percentile against the target for the clip's size:
//
//   ScrubBackToBack   frames 170 to 185, each asked as the last is answered
//   ScrubPaused       frames 200 to 215 with 100 ms between a reply and the
//                     next request (a hand moving the slider slowly)
//   NoiseIntensity    frame 150 with fine grain at intensities 0.01 to 0.16
//   BoilRegion        frame 150 at region sizes 2 to 17
//   Batch             /preview_batch of 30 frames, the randomness new each time
//   Jump              the frame 150 after the one on screen (0, 10, ... 70),
//                     each pair on a fresh service
enum class Visit { scrub_back_to_back, scrub_paused, noise_intensity, boil_region, batch, jump };

struct Targets {
    double full_hd_ms, four_k_ms;
};

Targets targets_of(Visit visit) {
    switch (visit) {
    case Visit::scrub_back_to_back: return {35, 90};
    case Visit::scrub_paused: return {25, 80};
    case Visit::noise_intensity: return {20, 60};
    case Visit::boil_region: return {25, 70};
    case Visit::batch: return {400, 2500};
    case Visit::jump: return {350, 1500};
    }
    return {0, 0};
}

void BM_FirstVisit(benchmark::State& state, Visit visit, bool four_k, bool in_box) {
    const int width = four_k ? 3840 : 1920, height = four_k ? 2160 : 1080;
    const Targets targets = targets_of(visit);
    const std::string paused = std::to_string(PAUSED_FRAME);
    std::vector<double> ms;
    try {
        std::unique_ptr<Session> session;
        long k = 0;
        // Every request of the case, fitted to the box when it has one.
        auto get = [&](const std::string& route, Query query) {
            if (in_box) {
                query.emplace_back("max_width", "960");
                query.emplace_back("max_height", "540");
            }
            return session->get(route, query);
        };
        for (auto _ : state) {
            double seconds = 0;
            if (visit == Visit::jump) {
                state.PauseTiming();
                session = std::make_unique<Session>(width, height);
                const long from = 10 * k;
                get("/preview", {{"frame", std::to_string(from)}});
                state.ResumeTiming();
                seconds = get("/preview", {{"frame", std::to_string(from + 150)}});
            } else {
                if (!session) {
                    session = std::make_unique<Session>(width, height);
                    get("/preview", {{"frame", paused}});
                    if (visit == Visit::scrub_back_to_back) get("/preview", {{"frame", "169"}});
                    if (visit == Visit::scrub_paused) get("/preview", {{"frame", "199"}});
                }
                switch (visit) {
                case Visit::scrub_back_to_back:
                    seconds = get("/preview", {{"frame", std::to_string(170 + k)}});
                    break;
                case Visit::scrub_paused:
                    std::this_thread::sleep_for(std::chrono::milliseconds(100));
                    seconds = get("/preview", {{"frame", std::to_string(200 + k)}});
                    break;
                case Visit::noise_intensity:
                    seconds = get("/preview", {{"frame", paused},
                                               {"noise_type", "grain_fine"},
                                               {"noise_intensity", std::to_string(0.01 * (k + 1))}});
                    break;
                case Visit::boil_region:
                    seconds = get("/preview", {{"frame", paused}, {"region", std::to_string(2 + k)}});
                    break;
                case Visit::batch:
                    seconds = get("/preview_batch",
                                  {{"num_frames", "30"}, {"random", fresh_value(0.6, k)}});
                    break;
                case Visit::jump:
                    break;
                }
            }
            state.SetIterationTime(seconds);
            ms.push_back(seconds * 1000.0);
            ++k;
        }
    } catch (const std::exception& e) {
        state.SkipWithError(e.what());
        return;
    }
    report(state, std::move(ms), four_k ? targets.four_k_ms : targets.full_hd_ms);
}

#define QM_FIRST_VISIT(name, visit, iterations)                                          \
    BENCHMARK_CAPTURE(BM_FirstVisit, name##_1080p, visit, false, false)                  \
        ->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(iterations);        \
    BENCHMARK_CAPTURE(BM_FirstVisit, name##_2160p, visit, true, false)                   \
        ->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(iterations);        \
    BENCHMARK_CAPTURE(BM_FirstVisit, name##_1080p/in_960x540, visit, false, true)        \
        ->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(iterations);        \
    BENCHMARK_CAPTURE(BM_FirstVisit, name##_2160p/in_960x540, visit, true, true)         \
        ->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(iterations)
QM_FIRST_VISIT(ScrubBackToBack, Visit::scrub_back_to_back, 16);
QM_FIRST_VISIT(ScrubPaused, Visit::scrub_paused, 16);
QM_FIRST_VISIT(NoiseIntensity, Visit::noise_intensity, 16);
QM_FIRST_VISIT(BoilRegion, Visit::boil_region, 16);
QM_FIRST_VISIT(Batch, Visit::batch, 8);
QM_FIRST_VISIT(Jump, Visit::jump, 8);

long resident_kb(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    return 0;
}

// Plays the clip through /preview_stream as the page does: the time to the
// first frame, the rate of the rest, the resident memory above idle.
void BM_Stream(benchmark::State& state, bool four_k) {
    constexpr std::size_t FRAMES = 600;
    try {
        Session& s = four_k ? Session::get_4k() : Session::get();
        const long idle_kb = resident_kb(s.pid());
        for (auto _ : state) {
            long peak_kb = idle_kb;
            std::size_t frames = 0;
            std::string bytes;
            double first = 0;
            const auto start = std::chrono::steady_clock::now();
            auto seconds = [&] {
                return std::chrono::duration<double>(std::chrono::steady_clock::now() - start)
                    .count();
            };
            s.client().Get("/preview_stream?upload_id=" + s.upload_id() +
                               "&frame=0&loop=1&max_width=960&max_height=540",
                           BROWSER_HEADERS, [&](const char* data, std::size_t size) {
                               bytes.append(data, size);
                               for (;;) {
                                   if (bytes.size() < 4) break;
                                   const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
                                   const std::size_t h = (std::size_t{p[0]} << 24) |
                                                         (std::size_t{p[1]} << 16) |
                                                         (std::size_t{p[2]} << 8) | p[3];
                                   if (bytes.size() < 4 + h) break;
                                   const auto header = nlohmann::json::parse(bytes.substr(4, h));
                                   const std::size_t whole = 4 + h +
                                                             header["original"].get<std::size_t>() +
                                                             header["effect"].get<std::size_t>();
                                   if (bytes.size() < whole) break;
                                   bytes.erase(0, whole);
                                   if (frames++ == 0) first = seconds();
                                   if (frames % 30 == 0) peak_kb = std::max(peak_kb, resident_kb(s.pid()));
                               }
                               return frames < FRAMES;
                           });
            const double total = seconds();
            state.SetIterationTime(total);
            state.counters["first_frame_ms"] = first * 1000;
            state.counters["fps"] = static_cast<double>(frames - 1) / (total - first);
            state.counters["rss_above_idle_MB"] = static_cast<double>(peak_kb - idle_kb) / 1024.0;
        }
    } catch (const std::exception& e) {
        state.SkipWithError(e.what());
    }
}
BENCHMARK_CAPTURE(BM_Stream, 1080p, false)->UseManualTime()->Unit(benchmark::kSecond)->Iterations(2);
BENCHMARK_CAPTURE(BM_Stream, 2160p, true)->UseManualTime()->Unit(benchmark::kSecond)->Iterations(1);

}  // namespace

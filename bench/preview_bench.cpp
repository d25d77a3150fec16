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

// The clip, the service and the upload, made once for all benchmarks and
// ended with the program.
class Session {
public:
    static Session& get() {
        static Session session(1920, 1080);
        return session;
    }
    static Session& get_4k() {
        static Session session(3840, 2160);
        return session;
    }
    pid_t pid() const { return pid_; }

    ~Session() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            qm::wait_child(pid_);
        }
    }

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
    Session(int width, int height) {
        fs::path clip;
        const char* given = std::getenv("QM_PREVIEW_BENCH_CLIP");
        if (given && width == 1920) {
            clip = given;
        } else {
            clip = dir_ / "clip.mp4";
            qm::bench::run_ffmpeg({"-f", "lavfi", "-i",
                                   "testsrc2=size=" + std::to_string(width) + "x" +
                                       std::to_string(height) + ":rate=30",
                                   "-t", "10", "-c:v", "libx264", "-pix_fmt", "yuv420p",
                                   clip.string()});
        }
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

    qm::bench::ScratchDir dir_;
    pid_t pid_ = -1;
    std::unique_ptr<httplib::Client> client_;
    std::string upload_id_;
    int total_frames_ = 0;
};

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
    std::sort(ms.begin(), ms.end());
    if (ms.empty()) return;
    state.counters["median_ms"] = ms[ms.size() / 2];
    state.counters["p90_ms"] = ms[std::min(ms.size() - 1, ms.size() * 9 / 10)];
    state.counters["target_ms"] = target_ms;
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

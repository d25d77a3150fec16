// What the previews keep between requests, over real HTTP: every reply is the
// same bytes as a computation from scratch (the clip decoded anew, the whole
// chain with all boil maps, the documented steps of both routes) whatever came
// before it, at any cache budget, also under concurrent requests; the cache
// stays within its budget; a value asked for by several requests at once is
// made once.
#include <gtest/gtest.h>
#include <glib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <set>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/videoio.hpp>

#include "effects/chain.h"
#include "effects/settings.h"
#include "service/app.h"
#include "service/config.h"
#include "service/preview_cache.h"
#include "tests/support/media.h"
#include "tests/support/process.h"
#include "tests/support/service.h"

namespace qm::test {
namespace {
namespace fs = std::filesystem;
using nlohmann::json;
using Settings = std::map<std::string, std::string>;

struct Reply {
    int status = 0;
    std::string body;  // compared only for replies other than 500
};

// ---- The computation from scratch ----------------------------------------

std::string jpeg_text(const cv::Mat& image, int quality) {
    std::vector<uchar> bytes;
    cv::imencode(".jpg", image, bytes, {cv::IMWRITE_JPEG_QUALITY, quality});
    gchar* text = g_base64_encode(bytes.data(), bytes.size());
    std::string out(text);
    g_free(text);
    return out;
}

EffectParams params_of(const Settings& settings) {
    return params_from_query([&](const std::string& name) -> std::optional<std::string> {
        auto it = settings.find(name);
        if (it == settings.end()) return std::nullopt;
        return it->second;
    });
}

// /preview: a new decoder positioned at the frame, every boil map made.
Reply fresh_preview(const fs::path& clip, int frame_number, const EffectParams& p) {
    cv::VideoCapture capture(clip.string());
    capture.set(cv::CAP_PROP_POS_FRAMES, frame_number);
    cv::Mat frame;
    if (!capture.read(frame) || frame.empty())
        return {400, json({{"error", "Cannot read frame"}}).dump()};
    try {
        const int h = frame.rows, w = frame.cols;
        const cv::Mat effect = apply_frame_effects(frame, frame_number, p, make_boil_maps(h, w, p), h, w, FALLBACK_FRAME_RATE);
        return {200, json({{"original", jpeg_text(frame, 85)}, {"effect", jpeg_text(effect, 85)}}).dump()};
    } catch (const std::exception&) {
        return {500, ""};
    }
}

// /preview_batch: one decoder, the first frame from the start, every later
// frame after positioning at it.
Reply fresh_batch(const fs::path& clip, int total, int num_frames, const EffectParams& p) {
    cv::VideoCapture capture(clip.string());
    if (!capture.isOpened()) return {400, json({{"error", "Cannot open video"}}).dump()};
    double fps = capture.get(cv::CAP_PROP_FPS);
    if (fps == 0) fps = 24;
    const int n = std::min(num_frames, total);
    cv::Mat frame;
    if (!capture.read(frame) || frame.empty())
        return {400, json({{"error", "Cannot read frames"}}).dump()};
    try {
        const int h = frame.rows, w = frame.cols;
        const BoilMaps maps = make_boil_maps(h, w, p);
        json originals = json::array(), effects = json::array();
        for (int i = 0;; ++i) {
            originals.push_back(jpeg_text(frame, 80));
            effects.push_back(jpeg_text(apply_frame_effects(frame, i, p, maps, h, w, FALLBACK_FRAME_RATE), 80));
            if (i + 1 >= n) break;
            capture.set(cv::CAP_PROP_POS_FRAMES, (i + 1) % total);
            if (!capture.read(frame) || frame.empty()) break;
        }
        return {200, json({{"original_frames", originals}, {"effect_frames", effects}, {"fps", fps}}).dump()};
    } catch (const std::exception&) {
        return {500, ""};
    }
}

// ---- A service in this process, to look into its cache -------------------

class LocalService {
public:
    explicit LocalService(std::size_t budget) {
        ServiceConfig config;
        config.upload_folder = dir_ / "uploads";
        config.output_folder = dir_ / "outputs";
        config.host = "127.0.0.1";
        config.port = 0;
        config.preview_cache_bytes = budget;
        service_ = std::make_unique<qm::Service>(config);
        port_ = service_->bind();
        if (port_ < 0) throw std::runtime_error("cannot bind a loopback port");
        thread_ = std::thread([this] { service_->serve(); });
        while (!service_->http().is_running()) std::this_thread::yield();
    }
    ~LocalService() {
        service_->stop();
        thread_.join();
    }

    std::unique_ptr<httplib::Client> client() const {
        auto client = std::make_unique<httplib::Client>("127.0.0.1", port_);
        client->set_read_timeout(std::chrono::seconds(300));
        return client;
    }

    // Uploads a clip; its id and recorded frame count.
    std::pair<std::string, int> upload(const fs::path& clip) const {
        auto res = client()->Post("/upload", httplib::MultipartFormDataItems{
                                                 {"video", read_file(clip), "clip.mp4", "video/mp4"}});
        if (!res || res->status != 200) throw std::runtime_error("upload failed");
        const json reply = json::parse(res->body);
        return {reply["upload_id"], reply["total_frames"]};
    }

    Reply get(const std::string& route, const Settings& query) const {
        std::string path = route;
        char separator = '?';
        for (const auto& [k, v] : query) {
            path += separator + httplib::detail::encode_query_param(k) + "=" +
                    httplib::detail::encode_query_param(v);
            separator = '&';
        }
        auto res = client()->Get(path);
        if (!res) return {};
        return {res->status, res->status == 500 ? "" : res->body};
    }

    const ByteBoundedCache& cache() const { return service_->state()->preview_cache->store(); }
    PreviewCache& preview_cache() const { return *service_->state()->preview_cache; }
    fs::path stored(const std::string& upload_id) const {
        return dir_ / "uploads" / (upload_id + "_input.mp4");
    }

private:
    TempDir dir_;
    std::unique_ptr<qm::Service> service_;
    int port_ = 0;
    std::thread thread_;
};

// ---- Requests and the table of sequences ---------------------------------

struct Step {
    char clip;          // 'A' or 'B'
    const char* route;  // "/preview" or "/preview_batch"
    int number;         // the frame, or the number of frames
    Settings settings;
};

Step at(char clip, int frame, Settings settings = {}) {
    return {clip, "/preview", frame, std::move(settings)};
}
Step batch(char clip, int frames, Settings settings = {}) {
    return {clip, "/preview_batch", frames, std::move(settings)};
}

std::string describe(const Step& s) {
    std::string text = std::string(1, s.clip) + " " + s.route + " " + std::to_string(s.number);
    for (const auto& [k, v] : s.settings) text += " " + k + "=" + v;
    return text;
}

struct Sequence {
    const char* name;
    std::vector<Step> steps;
};

const Settings GRAIN = {{"noise_type", "grain_fine"}, {"noise_intensity", "0.2"}};

std::vector<Sequence> sequences() {
    return {
        {"each boil setting changed on a paused frame",
         {at('A', 7), at('A', 7, {{"shift", "7"}}), at('A', 7, {{"region", "12"}}),
          at('A', 7, {{"random", "0.3"}}), at('A', 7, {{"variations", "3"}}),
          at('A', 7, {{"chunkiness", "0.2"}}), at('A', 7, {{"wave_type", "sine"}}),
          at('A', 7, {{"wave_type", "square"}}), at('A', 7, {{"hold", "1"}}), at('A', 7),
          at('A', 7, {{"shift", "7"}})}},
        {"edge settings",
         {at('A', 9), at('A', 9, {{"edge_sens", "0.3"}}), at('A', 9, {{"edge_weight", "0"}}),
          at('A', 9, {{"edge_weight", "1"}}), at('A', 9, {{"edge_weight", "0.5"}, {"edge_sens", "0.9"}}),
          at('A', 9, {{"edge_weight", "0"}, {"edge_sens", "-0.1"}}),
          at('A', 9, {{"edge_sens", "-0.1"}}), at('A', 9, {{"edge_sens", "0.3"}})}},
        {"aberration and noise changed on a paused frame",
         {at('A', 11), at('A', 11, {{"ca_red", "3"}}),
          at('A', 11, {{"ca_blue", "-4"}, {"ca_blur", "2"}}), at('A', 11, GRAIN),
          at('A', 11, {{"noise_type", "grain_fine"}, {"noise_intensity", "0.3"}}),
          at('A', 11, {{"noise_type", "perlin_medium"}, {"noise_intensity", "0.3"}}),
          at('A', 11, {{"noise_type", "perlin_medium"}, {"noise_intensity", "0.3"}, {"noise_speed", "2"}}),
          at('A', 11, {{"noise_type", "scanlines"}, {"noise_intensity", "0.4"}, {"noise_size", "2"}}),
          at('A', 11, {{"noise_type", "static"}, {"noise_intensity", "0.2"},
                       {"noise_random", "0.5"}, {"ca_red", "3"}}),
          at('A', 11, GRAIN)}},
        {"noise intensity alone changed, for each style",
         {at('A', 13, GRAIN), at('A', 13, {{"noise_type", "grain_fine"}, {"noise_intensity", "0.05"}}),
          at('A', 13, {{"noise_type", "grain_fine"}, {"noise_intensity", "0"}}),
          at('A', 13, {{"noise_type", "grain_fine"}, {"noise_intensity", "0.5"}}),
          at('A', 13, {{"noise_type", "grain_coarse"}, {"noise_intensity", "0.1"}, {"noise_size", "2"}}),
          at('A', 13, {{"noise_type", "grain_coarse"}, {"noise_intensity", "0.45"}, {"noise_size", "2"}}),
          at('A', 13, {{"noise_type", "perlin_fine"}, {"noise_intensity", "0.25"}, {"noise_random", "0.7"}}),
          at('A', 13, {{"noise_type", "perlin_fine"}, {"noise_intensity", "0.02"}, {"noise_random", "0.7"}}),
          at('A', 13, {{"noise_type", "scanlines"}, {"noise_intensity", "0.15"}}),
          at('A', 13, {{"noise_type", "scanlines"}, {"noise_intensity", "0.35"}}),
          at('A', 14, {{"noise_type", "scanlines"}, {"noise_intensity", "0.35"}}),
          at('A', 13, GRAIN)}},
        {"forward steps, jumps back and far ahead, ends and beyond",
         {at('A', 0), at('A', 1), at('A', 2), at('A', 3), at('A', 30), at('A', 29), at('A', 5),
          at('A', 39), at('A', 38), at('A', 12), at('A', 40), at('A', 1000), at('A', -1),
          at('A', 20), at('A', 21), at('A', 23), at('A', 2), at('A', 0)}},
        {"two uploads of different sizes alternating",
         {at('A', 5), at('B', 5), at('A', 6), at('B', 6), at('A', 5, {{"shift", "5"}}),
          at('B', 5, {{"shift", "5"}}), batch('A', 10), batch('B', 30), at('A', 7), at('B', 23),
          at('B', 24), batch('A', 10, {{"shift", "5"}}), at('B', 0)}},
        {"batches after slider changes, between single frames",
         {batch('A', 12), batch('A', 12, {{"shift", "6"}}), batch('A', 12, GRAIN), at('A', 3),
          batch('A', 12, {{"ca_red", "2"}}), batch('A', 40), batch('A', 1000, {{"edge_weight", "0"}}),
          batch('A', 0), batch('A', 12, {{"hold", "0"}}), batch('A', 12, {{"variations", "-2"}}),
          batch('A', 12)}},
        {"failures between kept values",
         {at('A', 3), at('A', 3, {{"hold", "0"}}), at('A', 3, {{"variations", "0"}}),
          at('A', 3, {{"region", "0"}}), at('A', 3, {{"noise_type", "perlin_fine"}, {"noise_size", "0"}}),
          at('A', 3), batch('A', 4, {{"region", "0"}}), batch('A', 4)}},
    };
}

class PreviewCacheTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        media = new TempDir();
        make_clip(*media / "a.mp4", {.width = 160, .height = 120, .frames = 40, .pattern = "testsrc2", .keyint = 8});
        make_clip(*media / "b.mp4", {.width = 128, .height = 96, .frames = 24, .pattern = "mandelbrot", .keyint = 5});
    }
    static void TearDownTestSuite() {
        delete media;
        media = nullptr;
    }

    static fs::path clip_path(char clip) { return *media / (clip == 'A' ? "a.mp4" : "b.mp4"); }

    // The reply from scratch, worked out once per distinct request.
    Reply expected(const Step& s) {
        std::lock_guard lock(expected_mutex_);
        const std::string key = describe(s);
        auto it = expected_.find(key);
        if (it != expected_.end()) return it->second;
        const EffectParams p = params_of(s.settings);
        const int total = s.clip == 'A' ? 40 : 24;
        Reply r = std::string(s.route) == "/preview" ? fresh_preview(clip_path(s.clip), s.number, p)
                                                     : fresh_batch(clip_path(s.clip), total, s.number, p);
        expected_.emplace(key, r);
        return r;
    }

    // Uploads both clips to the service; their ids.
    static std::map<char, std::string> upload_both(const LocalService& service) {
        std::map<char, std::string> ids;
        for (char clip : {'A', 'B'}) {
            auto [id, total] = service.upload(clip_path(clip));
            EXPECT_EQ(total, clip == 'A' ? 40 : 24);
            ids[clip] = id;
        }
        return ids;
    }

    static Reply send(const LocalService& service, const std::map<char, std::string>& ids, const Step& s) {
        Settings query = s.settings;
        query["upload_id"] = ids.at(s.clip);
        query[std::string(s.route) == "/preview" ? "frame" : "num_frames"] = std::to_string(s.number);
        return service.get(s.route, query);
    }

    void expect_same(const Reply& got, const Step& s) {
        const Reply want = expected(s);
        EXPECT_EQ(got.status, want.status) << describe(s);
        // Compared without printing: the texts are long.
        EXPECT_TRUE(got.body == want.body) << describe(s) << ": the reply differs from scratch";
    }

    static TempDir* media;
    std::mutex expected_mutex_;
    std::map<std::string, Reply> expected_;
};
TempDir* PreviewCacheTest::media = nullptr;

// Budgets: ample, a few small frames' worth (values keep leaving), nothing.
constexpr std::size_t AMPLE = 512u << 20;
constexpr std::size_t TINY = 300u << 10;

TEST_F(PreviewCacheTest, EverySequenceOfRequestsGetsTheRepliesFromScratch) {
    for (std::size_t budget : {AMPLE, TINY, std::size_t{0}}) {
        SCOPED_TRACE("budget " + std::to_string(budget));
        LocalService service(budget);
        const auto ids = upload_both(service);
        for (const Sequence& sequence : sequences()) {
            SCOPED_TRACE(sequence.name);
            for (const Step& step : sequence.steps) {
                expect_same(send(service, ids, step), step);
                ASSERT_LE(service.cache().stats().bytes, budget);
            }
        }
        const auto stats = service.cache().stats();
        if (budget == TINY) {
            EXPECT_GT(stats.evicted, 0u);
        }
        if (budget == 0) {
            EXPECT_EQ(stats.entries, 0u);
        }
        if (budget == AMPLE) {
            EXPECT_EQ(stats.evicted, 0u);
            EXPECT_GT(stats.hits, 0u);
        }
    }
}

TEST_F(PreviewCacheTest, ConcurrentRequestsGetTheRepliesFromScratch) {
    const std::vector<Step> steps = {
        at('A', 7), at('A', 7), at('A', 8), at('B', 7), at('A', 7, {{"shift", "6"}}),
        at('A', 7, GRAIN), at('B', 20, {{"edge_sens", "0.2"}}), at('A', 33), at('A', 2),
        batch('A', 16), batch('A', 16), batch('B', 24, {{"ca_red", "2"}}), at('A', 40),
        at('A', 7, {{"hold", "0"}}), at('B', 3, {{"wave_type", "saw"}})};
    for (std::size_t budget : {AMPLE, TINY}) {
        SCOPED_TRACE("budget " + std::to_string(budget));
        LocalService service(budget);
        const auto ids = upload_both(service);
        std::vector<std::thread> threads;
        std::vector<std::vector<Reply>> replies(4);
        for (std::size_t t = 0; t < replies.size(); ++t)
            threads.emplace_back([&, t] {
                // Each thread takes the list from another place.
                for (std::size_t k = 0; k < steps.size(); ++k)
                    replies[t].push_back(send(service, ids, steps[(k + 4 * t) % steps.size()]));
            });
        for (auto& thread : threads) thread.join();
        for (std::size_t t = 0; t < replies.size(); ++t)
            for (std::size_t k = 0; k < steps.size(); ++k)
                expect_same(replies[t][k], steps[(k + 4 * t) % steps.size()]);
        EXPECT_LE(service.cache().stats().bytes, budget);
    }
}

TEST_F(PreviewCacheTest, RequestsAtTheSameTimeMakeEachValueOnce) {
    for (const Step& step : {at('A', 13, GRAIN), batch('B', 12)}) {
        SCOPED_TRACE(describe(step));
        LocalService service(AMPLE);
        const auto ids = upload_both(service);
        std::vector<std::thread> threads;
        std::vector<Reply> replies(6);
        for (std::size_t t = 0; t < replies.size(); ++t)
            threads.emplace_back([&, t] { replies[t] = send(service, ids, step); });
        for (auto& thread : threads) thread.join();
        for (const Reply& reply : replies) expect_same(reply, step);
        service.preview_cache().wait_for_read_ahead();
        // Every value made is kept: nothing was made twice.
        const auto stats = service.cache().stats();
        EXPECT_EQ(stats.made, stats.entries);
        EXPECT_EQ(stats.evicted, 0u);
        // The single frame: its frame, original, edge map, variation, boiled
        // frame and noise field, and the next frame, read ahead.
        if (std::string(step.route) == "/preview") {
            EXPECT_EQ(stats.entries, 7u);
        }
    }
}

// Moving the frame slider finds the next frames already decoded: each
// single-frame preview has the frames in the direction of travel read ahead
// (the next one only after a jump). Without a budget nothing is.
TEST_F(PreviewCacheTest, TheFramesInTheDirectionOfTravelAreReadAhead) {
    constexpr int A = PreviewCache::AHEAD;
    static_assert(A == 4, "the cases below are written for 4 frames ahead");
    struct Case {
        const char* name;
        std::vector<int> shown;
        std::set<int> kept;  // the frames of the clip made, each once
    };
    const Case cases[] = {
        {"steps forward", {5, 6, 7}, {5, 6, 7, 8, 9, 10, 11}},
        {"steps back", {20, 19, 18}, {14, 15, 16, 17, 18, 19, 20, 21}},
        {"steps of several frames", {5, 9, 5}, {1, 2, 3, 4, 5, 6, 9, 10, 11, 12, 13}},
        {"a jump", {5, 6, 30}, {5, 6, 7, 8, 9, 10, 30, 31}},
        {"the end of the clip", {37, 38, 39}, {37, 38, 39}},
    };
    for (const Case& c : cases) {
        for (const std::size_t budget : {AMPLE, std::size_t{0}}) {
            SCOPED_TRACE(std::string(c.name) + ", budget " + std::to_string(budget));
            LocalService service(budget);
            const auto ids = upload_both(service);
            for (int i : c.shown) {
                const Step step = at('A', i);
                expect_same(send(service, ids, step), step);
                service.preview_cache().wait_for_read_ahead();
            }
            const auto stats = service.cache().stats();
            if (budget == 0) {
                EXPECT_EQ(stats.entries, 0u);
                continue;
            }
            std::set<int> kept;
            for (const std::string& key : service.cache().keys())
                if (key.rfind("frame/", 0) == 0) kept.insert(std::stoi(key.substr(key.rfind('/') + 1)));
            EXPECT_EQ(kept, c.kept);
            EXPECT_EQ(stats.made, stats.entries);
        }
    }
}

// The frame the user will likely ask next (the step just taken, taken
// again) has its preview's values made while the user looks at this one: its
// original in the box, its boiled frame and its noise pattern, with the
// settings just asked for; after a jump, or past the clip's end, nothing is.
// The reply for that frame is then the same bytes as from scratch.
TEST_F(PreviewCacheTest, TheLikelyNextFrameHasItsPreviewMadeAhead) {
    struct Case {
        const char* name;
        std::vector<int> shown;
        std::optional<int> made_ahead;
    };
    const Case cases[] = {
        {"a step forward", {5, 6}, 7},
        {"steps of three", {5, 8}, 11},
        {"a step back", {20, 18}, 16},
        {"a jump", {5, 30}, std::nullopt},
        {"past the end", {37, 39}, std::nullopt},
    };
    const Settings settings = GRAIN;
    // The values of a frame kept under each kind of key.
    auto kept = [](const LocalService& service, const std::string& kind) {
        std::set<int> frames;
        for (const std::string& key : service.cache().keys()) {
            if (key.rfind(kind + "/", 0) != 0) continue;
            const std::size_t first = key.find('/', kind.size() + 1);
            frames.insert(std::stoi(key.substr(first + 1, key.find('/', first + 1) - first - 1)));
        }
        return frames;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LocalService service(AMPLE);
        const auto ids = upload_both(service);
        for (int n : c.shown) {
            const Step step = at('A', n, settings);
            expect_same(send(service, ids, step), step);
            service.preview_cache().wait_for_read_ahead();
        }
        std::set<int> want(c.shown.begin(), c.shown.end());
        if (c.made_ahead) want.insert(*c.made_ahead);
        EXPECT_EQ(kept(service, "boiled"), want);
        EXPECT_EQ(kept(service, "original"), want);
        if (c.made_ahead) {
            const Step next = at('A', *c.made_ahead, settings);
            expect_same(send(service, ids, next), next);
        }
    }
}

// A move further ahead than the read-ahead goes on decoding with the kept
// decoder where the clip's index shows no key frame on the way (positioning
// would decode from the key frame before the frame, further back), and opens
// a decoder where a key frame lies between, for a move back, or where the
// container indexes only key frames it has seen (Matroska). In a clip with
// B-frames a long move instead leaves out the frames nothing refers to, but
// not where that decoder shows the first frame otherwise than OpenCV (a
// turned clip, which OpenCV turns upright); the decoder kept after it moves
// on in the same way. The frames are those positioning gives either way.
TEST_F(PreviewCacheTest, LongMovesAheadDecodeOnUnlessAKeyFrameLiesBetween) {
    TempDir dir;
    const ClipSpec spec{.width = 160, .height = 120, .frames = 200, .pattern = "testsrc2", .keyint = 100,
                        .output_args = {"-sc_threshold", "0"}};
    make_clip(dir / "long.mp4", spec);
    make_clip(dir / "long.mkv", spec);
    ClipSpec with_b_frames = spec;
    with_b_frames.output_args.insert(with_b_frames.output_args.end(), {"-preset", "medium"});
    make_clip(dir / "b-frames.mp4", with_b_frames);
    const RunResult turned = run({ffmpeg_program(), "-nostdin", "-v", "error", "-i",
                                  (dir / "b-frames.mp4").string(), "-c", "copy",
                                  "-metadata:s:v:0", "rotate=90", (dir / "turned.mp4").string()});
    ASSERT_EQ(turned.exit_code, 0) << turned.err;
    struct Case {
        const char* name;
        const char* clip;
        std::vector<int> shown;
        std::size_t opened;  // decoders opened after the first frame's
        std::size_t moved;   // moves leaving frames out
    };
    const Case cases[] = {
        {"no key frame on the way", "long.mp4", {5, 90}, 0, 0},
        {"from the start", "long.mp4", {0, 99}, 0, 0},
        {"past a key frame", "long.mp4", {5, 90, 150}, 1, 0},
        {"onto a key frame", "long.mp4", {5, 100}, 1, 0},
        {"back", "long.mp4", {90, 5}, 1, 0},
        {"a container that indexes key frames only", "long.mkv", {5, 90}, 1, 0},
        {"B-frames: a long move", "b-frames.mp4", {5, 90, 91, 92}, 0, 1},
        // From 152 to 199 the decoder moved to 150 moves on leaving frames out.
        {"B-frames: past a key frame and on", "b-frames.mp4", {5, 150, 151, 199}, 0, 2},
        {"B-frames: a long move, then a short one", "b-frames.mp4", {5, 60, 70}, 0, 1},
        {"B-frames: a long move, then another", "b-frames.mp4", {5, 60, 95}, 0, 2},
        {"B-frames: a short move", "b-frames.mp4", {5, 25}, 0, 0},
        // Decoding on 63 frames costs less than two thirds of 95 from the key frame.
        {"B-frames: a long move from a decoder close by", "b-frames.mp4", {30, 95}, 0, 0},
        {"B-frames: too close to the key frame", "b-frames.mp4", {5, 110}, 1, 0},
        {"B-frames, turned", "turned.mp4", {5, 90, 150}, 1, 0},
    };
    const EffectParams plain = params_of({});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LocalService service(AMPLE);
        const fs::path clip = dir / c.clip;
        const auto [id, total] = service.upload(clip);
        ASSERT_EQ(total, 200);
        std::size_t opened_first = 0;
        for (int n : c.shown) {
            const Reply got = service.get("/preview", {{"upload_id", id}, {"frame", std::to_string(n)}});
            const Reply want = fresh_preview(clip, n, plain);
            EXPECT_EQ(got.status, 200) << "frame " << n;
            EXPECT_TRUE(got.body == want.body) << "frame " << n << " differs from positioning";
            service.preview_cache().wait_for_read_ahead();
            if (n == c.shown.front()) opened_first = service.preview_cache().decoders_opened();
        }
        EXPECT_EQ(service.preview_cache().decoders_opened() - opened_first, c.opened);
        EXPECT_EQ(service.preview_cache().moves_leaving_frames_out(), c.moved);
    }
}

// Scrubbing makes new frames, edge maps, boiled frames and noise patterns at
// every step; within a budget too small for all of them, the boil maps'
// variations, which serve every frame in turn and are the dearest to make
// again, stay kept while the values of frames left behind go.
TEST_F(PreviewCacheTest, ScrubbingKeepsTheBoilMapVariations) {
    // The four variations of clip A (153.6 KB each) and about three frames'
    // worth of everything else: the frame on screen, the frames read ahead
    // and the next frame's preview values made ahead.
    constexpr std::size_t BUDGET = 1400u << 10;
    LocalService service(BUDGET);
    const auto ids = upload_both(service);
    auto variations_kept = [&] {
        const auto keys = service.cache().keys();
        return std::count_if(keys.begin(), keys.end(), [](const std::string& key) {
            return key.rfind("variation/", 0) == 0;
        });
    };
    for (int i = 0; i < 32; ++i) {
        const Step step = at('A', i, GRAIN);
        expect_same(send(service, ids, step), step);
        service.preview_cache().wait_for_read_ahead();
        ASSERT_LE(service.cache().stats().bytes, BUDGET);
        // hold 2, 4 variations: all four are made by frame 6.
        if (i >= 6) {
            ASSERT_EQ(variations_kept(), 4) << "after frame " << i;
        }
    }
    EXPECT_GT(service.cache().stats().evicted, 0u) << "the budget was meant to be too small";
}

TEST_F(PreviewCacheTest, ANewUploadPushesOutTheFramesOfAnOldOne) {
    constexpr std::size_t BUDGET = 1536u << 10;
    LocalService service(BUDGET);
    const auto ids = upload_both(service);
    for (int i = 0; i < 40; ++i) {
        ASSERT_EQ(send(service, ids, at('A', i)).status, 200);
        ASSERT_LE(service.cache().stats().bytes, BUDGET);
    }
    auto mentions = [&](char clip) {
        const auto keys = service.cache().keys();
        return std::count_if(keys.begin(), keys.end(), [&](const std::string& key) {
            return key.find(ids.at(clip)) != std::string::npos;
        });
    };
    EXPECT_GT(mentions('A'), 0);
    for (int i = 0; i < 24; ++i) {
        const Step step = at('B', i);
        expect_same(send(service, ids, step), step);
        ASSERT_LE(service.cache().stats().bytes, BUDGET);
    }
    EXPECT_EQ(mentions('A'), 0);
    EXPECT_GT(mentions('B'), 0);
    // A's frames come back unchanged when asked again.
    for (int i : {0, 17, 39}) expect_same(send(service, ids, at('A', i)), at('A', i));
}

// The service never changes a stored clip; should one change or go away
// behind its back, the replies follow the file as it is.
TEST_F(PreviewCacheTest, AStoredClipThatChangesOrGoesIsReadAnew) {
    LocalService service(AMPLE);
    const auto ids = upload_both(service);
    const fs::path stored = service.stored(ids.at('A'));
    const Step single = at('A', 5), several = batch('A', 10);
    expect_same(send(service, ids, single), single);
    expect_same(send(service, ids, several), several);

    fs::copy_file(clip_path('B'), stored, fs::copy_options::overwrite_existing);
    const Reply replaced = fresh_preview(stored, 5, EffectParams{});
    const Reply replaced_batch = fresh_batch(stored, 40, 10, EffectParams{});
    ASSERT_EQ(replaced.status, 200);
    for (int round = 0; round < 2; ++round) {
        const Reply a = send(service, ids, single), b = send(service, ids, several);
        EXPECT_EQ(a.status, 200);
        EXPECT_TRUE(a.body == replaced.body);
        EXPECT_EQ(b.status, 200);
        EXPECT_TRUE(b.body == replaced_batch.body);
    }

    fs::remove(stored);
    const Reply gone = send(service, ids, single), gone_batch = send(service, ids, several);
    EXPECT_EQ(gone.status, 400);
    EXPECT_TRUE(gone.body == json({{"error", "Cannot read frame"}}).dump());
    EXPECT_EQ(gone_batch.status, 400);
    EXPECT_TRUE(gone_batch.body == json({{"error", "Cannot open video"}}).dump());
    // The other upload is served as before.
    expect_same(send(service, ids, at('B', 5)), at('B', 5));
}

TEST(PreviewCacheBudget, IsReadInWholeMegabytes) {
    struct Case {
        const char* value;  // nullptr: not set
        std::optional<std::size_t> bytes;
    };
    const Case cases[] = {
        {nullptr, std::size_t{512} << 20}, {"0", 0}, {"1", std::size_t{1} << 20},
        {"2048", std::size_t{2048} << 20}, {"", std::nullopt}, {"-1", std::nullopt},
        {"1.5", std::nullopt}, {" 64", std::nullopt}, {"64 ", std::nullopt}, {"64MB", std::nullopt},
        {"99999999999999999999999", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value ? c.value : "not set");
        EXPECT_EQ(preview_cache_bytes_from(c.value), c.bytes);
    }
}

TEST(PreviewCacheBudget, ComesFromTheEnvironment) {
    TempDir media;
    make_clip(media / "clip.mp4", {.width = 64, .height = 48, .frames = 5});
    for (const char* value : {"0", "many"}) {
        SCOPED_TRACE(value);
        Service service(ServiceOptions{.env = {{"QM_PREVIEW_CACHE_MB", value}}});
        const std::string id = service.upload_ok(media / "clip.mp4", "clip.mp4")["upload_id"];
        for (int round = 0; round < 2; ++round) {
            auto res = service.client()->Get("/preview?frame=2&upload_id=" + id);
            ASSERT_TRUE(res);
            EXPECT_EQ(res->body, fresh_preview(media / "clip.mp4", 2, EffectParams{}).body);
        }
        const bool warned = service.stderr_text().find("QM_PREVIEW_CACHE_MB") != std::string::npos;
        EXPECT_EQ(warned, std::string(value) == "many");
    }
}

}  // namespace
}  // namespace qm::test

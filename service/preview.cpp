// GET /preview and GET /preview_batch: unprocessed and processed frames as
// base64 JPEG texts.
#include <glib.h>

#include <algorithm>
#include <deque>
#include <future>
#include <thread>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/videoio.hpp>

#include "effects/chain.h"
#include "service/http.h"
#include "service/routes.h"
#include "service/preview_decoder.h"
#include "service/state.h"

namespace qm::routes {
namespace {

std::string base64(const std::vector<uchar>& bytes) {
    gchar* text = g_base64_encode(bytes.data(), bytes.size());
    std::string out(text);
    g_free(text);
    return out;
}

std::string jpeg_base64(const cv::Mat& frame, int quality) {
    std::vector<uchar> buffer;
    if (!cv::imencode(".jpg", frame, buffer, {cv::IMWRITE_JPEG_QUALITY, quality}))
        throw std::runtime_error("JPEG encoding failed");
    return base64(buffer);
}

int int_param(const Request& req, const std::string& name, int fallback) {
    auto text = http::query_param(req, name);
    if (!text) return fallback;
    int value = 0;
    if (!parse_int_text(*text, value)) throw ParamError("bad value for " + name);
    return value;
}

EffectParams effect_params(const Request& req) {
    return params_from_query([&](const std::string& name) { return http::query_param(req, name); });
}

}  // namespace

void preview(State& state, const Request& req, Response& res) {
    auto upload_id = http::query_param(req, "upload_id");
    int frame_number = int_param(req, "frame", 0);
    EffectParams params = effect_params(req);

    std::optional<UploadRecord> record;
    if (upload_id) record = state.uploaded_videos.get(*upload_id);
    if (!record) return http::reply_json(res, 404, {{"error", "Video not found"}});

    const cv::Mat frame = state.preview_decoder->read(record->path, frame_number);
    if (frame.empty()) return http::reply_json(res, 400, {{"error", "Cannot read frame"}});

    // The unprocessed frame is encoded while the maps are made and the chain
    // runs; no stage changes the frame. A single frame needs only its own
    // variation of the boil maps, the same one the whole list would hold.
    auto original = std::async(std::launch::async, [&frame] { return jpeg_base64(frame, 85); });
    const int h = frame.rows, w = frame.cols;
    const DisplacementPair variation = make_boil_variation(h, w, params, frame_number);
    cv::Mat effect = apply_frame_effects(frame, frame_number, params, variation, h, w);
    std::string effect_text = jpeg_base64(effect, 85);
    http::reply_json(res, 200, {{"original", original.get()}, {"effect", std::move(effect_text)}});
}

void preview_batch(State& state, const Request& req, Response& res) {
    auto upload_id = http::query_param(req, "upload_id");
    int num_frames = int_param(req, "num_frames", 30);
    EffectParams params = effect_params(req);

    std::optional<UploadRecord> record;
    if (upload_id) record = state.uploaded_videos.get(*upload_id);
    if (!record) return http::reply_json(res, 404, {{"error", "Video not found"}});
    const int total = record->total_frames;

    cv::VideoCapture cap(record->path);
    if (!cap.isOpened()) return http::reply_json(res, 400, {{"error", "Cannot open video"}});
    double fps = cap.get(cv::CAP_PROP_FPS);
    if (fps == 0) fps = 24;
    const int n = std::min(num_frames, total);

    cv::Mat frame;
    if (!cap.read(frame) || frame.empty()) {
        cap.release();
        return http::reply_json(res, 400, {{"error", "Cannot read frames"}});
    }
    const int h = frame.rows, w = frame.cols;
    BoilMaps maps = make_boil_maps(h, w, params);

    // Frames are decoded in order on this thread; each frame's chain and its
    // two encodes run as a task of its own, a few at a time, and the results
    // are gathered in frame order. A failure of any frame's chain fails the
    // request, as it would one frame at a time.
    struct Encoded {
        std::string original, effect;
    };
    auto process = [&params, &maps, h, w](cv::Mat f, int i) {
        cv::Mat effect = apply_frame_effects(f, i, params, maps, h, w);
        return Encoded{jpeg_base64(f, 80), jpeg_base64(effect, 80)};
    };
    const std::size_t in_flight = std::max(2u, std::thread::hardware_concurrency());
    std::deque<std::future<Encoded>> pending;
    nlohmann::json originals = nlohmann::json::array();
    nlohmann::json effects = nlohmann::json::array();
    auto gather_oldest = [&] {
        Encoded e = pending.front().get();
        pending.pop_front();
        originals.push_back(std::move(e.original));
        effects.push_back(std::move(e.effect));
    };
    pending.push_back(std::async(std::launch::async, process, frame, 0));
    for (int i = 1; i < n; ++i) {
        // Frame i follows frame i - 1, so the decoder usually stands there
        // already; position it only when it does not.
        if (static_cast<int>(cap.get(cv::CAP_PROP_POS_FRAMES)) != i % total)
            cap.set(cv::CAP_PROP_POS_FRAMES, i % total);
        cv::Mat next;  // a new image: the tasks keep theirs
        if (!cap.read(next) || next.empty()) break;
        if (pending.size() >= in_flight) gather_oldest();
        pending.push_back(std::async(std::launch::async, process, next, i));
    }
    while (!pending.empty()) gather_oldest();
    cap.release();
    http::reply_json(res, 200,
                     {{"original_frames", std::move(originals)},
                      {"effect_frames", std::move(effects)},
                      {"fps", fps}});
}

}  // namespace qm::routes

// GET /preview and GET /preview_batch: unprocessed and processed frames as
// base64 JPEG texts; GET /preview_stream: the same frames, one after another
// as they are made, for playing a clip of any length.
#include <algorithm>
#include <deque>
#include <future>
#include <thread>
#include <vector>

#include "effects/chain.h"
#include "effects/keyframes.h"
#include "service/http.h"
#include "service/routes.h"
#include "service/preview_cache.h"
#include "service/state.h"
#include "system/disk.h"
#include "system/processors.h"

namespace qm::routes {
namespace {

int int_param(const Request& req, const std::string& name, int fallback) {
    auto text = http::query_param(req, name);
    if (!text) return fallback;
    int value = 0;
    if (!parse_int_text(*text, value)) throw ParamError("bad value for " + name);
    return value;
}

// The settings of the query, keyed or plain. Keys that cannot be taken are
// answered with 400 and what is wrong with them (a plain value that does not
// parse still fails the request).
std::optional<AnimatedParams> effect_params(const Request& req, Response& res) {
    try {
        return animated_params_from_query(
            [&](const std::string& name) { return http::query_param(req, name); });
    } catch (const KeyError& e) {
        http::reply_json(res, 400, {{"error", e.what()}});
        return std::nullopt;
    }
}

// The box the images are shown in (max_width, max_height; either may be
// left out), or nothing after answering 400 for a side that is not a whole
// number of pixels above 0.
std::optional<DisplaySize> display_size(const Request& req, Response& res) {
    DisplaySize box;
    for (auto [name, side] : {std::pair{"max_width", &box.max_width},
                              std::pair{"max_height", &box.max_height}}) {
        const auto text = http::query_param(req, name);
        if (!text) continue;
        if (!parse_int_text(*text, *side) || *side <= 0) {
            http::reply_json(res, 400, {{"error", std::string(name) +
                                                      " must be a whole number of pixels above 0"}});
            return std::nullopt;
        }
    }
    return box;
}

// The replies hold nothing but base64 texts (no character to escape) and the
// frame rate, so their JSON is written directly, the same text the JSON
// library writes (members in key order, no spaces): the library looks at
// every character of a batch's tens of megabytes.
void append_texts(std::string& out, const std::vector<const std::string*>& texts) {
    out += '[';
    for (std::size_t i = 0; i < texts.size(); ++i) {
        if (i > 0) out += ',';
        out += '"';
        out += *texts[i];
        out += '"';
    }
    out += ']';
}

// The member naming the images' format where they are not JPEG: WebP, for a
// clip with alpha (keys in order: it follows "fps" and "effect").
std::string image_format_member(const PreviewSource& source) {
    return source.alpha ? ",\"image_format\":\"webp\"" : "";
}

void reply_texts(Response& res, std::string json_text) {
    res.status = 200;
    res.body = std::move(json_text);
    res.set_header("Content-Type", "application/json");
}

// What every preview route opens with, once its own parameters are read:
// the settings, the display box, the upload held for as long as the reply
// uses it (unused files are never removed under a preview; the upload is
// looked up only once held), its record and its source. Nothing after
// answering 400 for bad settings or box, or 404 for an unknown upload.
struct Opened {
    AnimatedParams settings;
    DisplaySize box;
    std::shared_ptr<const FilesInUse::Hold> held;
    UploadRecord record;
    PreviewSource source;
};

std::optional<Opened> open_preview(State& state, const Request& req, Response& res) {
    const auto upload_id = http::query_param(req, "upload_id");
    std::optional<AnimatedParams> settings = effect_params(req, res);
    if (!settings) return std::nullopt;
    const std::optional<DisplaySize> box = display_size(req, res);
    if (!box) return std::nullopt;

    std::shared_ptr<const FilesInUse::Hold> held;
    std::optional<UploadRecord> record;
    if (upload_id) {
        held = std::make_shared<const FilesInUse::Hold>(state.files_in_use.hold(*upload_id));
        record = state.uploaded_videos.get(*upload_id);
    }
    if (!record) {
        http::reply_json(res, 404, {{"error", "Video not found"}});
        return std::nullopt;
    }
    mark_used(record->path);
    PreviewSource source = PreviewCache::source(*upload_id, record->path, record->colour, record->alpha);
    return Opened{std::move(*settings), *box, std::move(held), std::move(*record),
                  std::move(source)};
}

// The rate that numbers the clip's frames for a boil rate, as in a render:
// the one the clip reports. Looked up only where a boil rate is set (the
// first look at a clip opens a decoder), else the fallback, which then
// chooses nothing.
FrameRate boil_frame_rate(PreviewCache& cache, const PreviewSource& source,
                          const AnimatedParams& settings) {
    static const std::size_t index =
        static_cast<std::size_t>(find_setting("boil_rate") - qm::settings().data());
    if (settings.plain().boil_rate <= 0 && settings.keys(index).empty()) return FALLBACK_FRAME_RATE;
    return frame_rate_from_fps(cache.clip_facts(source).fps);
}

}  // namespace

void preview(State& state, const Request& req, Response& res) {
    const int frame_number = int_param(req, "frame", 0);
    const std::optional<Opened> opened = open_preview(state, req, res);
    if (!opened) return;
    const AnimatedParams& settings = opened->settings;
    const DisplaySize& box = opened->box;
    const UploadRecord& record = opened->record;
    const PreviewSource& source = opened->source;

    PreviewCache& cache = *state.preview_cache;
    // Decoding and the chain wait for a place: a few previews at once keep
    // the processors busy, and more would only add their memory.
    const WorkSlots::Slot slot = state.preview_slots.take();
    const std::shared_ptr<const cv::Mat> frame = cache.frame(source, frame_number);
    if (!frame) return http::reply_json(res, 400, {{"error", "Cannot read frame"}});

    // The unprocessed frame is encoded (or found) while the rest is made; no
    // stage changes the frame. A single frame needs only its own variation of
    // the boil maps, the same one the whole list would hold. The boiled frame
    // and the noise pattern are kept apart, so that changing the aberration or
    // the noise redoes neither the boil nor its edge map, and changing the
    // noise's intensity only lays the kept pattern over again.
    auto original = std::async(std::launch::async, [&] {
        return cache.original_jpeg(source, frame_number, *frame, 85, box);
    });
    const int h = frame->rows, w = frame->cols;
    // The plain values at this frame: the cache keys on them, so a keyed
    // setting whose value stays the same costs no more than a plain one.
    const EffectParams params = settings.at(frame_number, h);
    const FrameRate rate = boil_frame_rate(cache, source, settings);
    const int index = variation_index(frame_number, params, rate);
    const auto boiled = cache.boiled(source, frame_number, *frame, params, index);
    cache.prefer_variations(h, w, params);
    const auto noise = cache.noise_pattern(h, w, params, frame_number);
    // The chain runs on the whole frame, whatever the box: the look does not
    // change with the window. Only then are the images fitted to it.
    const std::string effect = jpeg_base64(
        source.shown(fit_to(finish_frame_effects_on_pattern(*boiled, params, *noise), box)), 85);
    const std::shared_ptr<const std::string> original_text = original.get();
    // The frames the user is likely to ask next are decoded while this reply
    // goes out.
    cache.read_ahead(source, frame_number, record.total_frames,
                     PreviewCache::AheadPreview{settings, box, 85, rate});
    reply_texts(res, "{\"effect\":\"" + effect + "\",\"original\":\"" + *original_text + "\"" +
                         image_format_member(source) + "}");
}

void preview_batch(State& state, const Request& req, Response& res) {
    const int num_frames = int_param(req, "num_frames", 30);
    const std::optional<Opened> opened = open_preview(state, req, res);
    if (!opened) return;
    const AnimatedParams& settings = opened->settings;
    const DisplaySize& box = opened->box;
    const UploadRecord& record = opened->record;
    const PreviewSource& source = opened->source;
    const int total = record.total_frames;

    PreviewCache& cache = *state.preview_cache;
    const PreviewCache::ClipFacts facts = cache.clip_facts(source);
    if (!facts.opens) return http::reply_json(res, 400, {{"error", "Cannot open video"}});
    const double fps = facts.fps == 0 ? 24 : facts.fps;
    const FrameRate rate = frame_rate_from_fps(facts.fps);
    const int n = std::min(num_frames, total);
    constexpr int QUALITY = 80;
    cache.prefer_batch(source, n, QUALITY, settings.at(0, record.height), box);

    // A frame is read only once a place is taken for it, and the place goes
    // with the frame to its task: frames in hand never outnumber the places,
    // however many batches come at once, and the batch waits for its tasks
    // holding none.
    struct Read {
        WorkSlots::Slot slot;
        std::shared_ptr<const cv::Mat> frame;
    };
    auto read_frame = [&state, &cache, &source](int i) {
        WorkSlots::Slot slot = state.preview_slots.take();
        std::shared_ptr<const cv::Mat> frame = cache.frame(source, i);
        return Read{std::move(slot), std::move(frame)};
    };
    Read first = read_frame(0);
    if (!first.frame) return http::reply_json(res, 400, {{"error", "Cannot read frames"}});
    const int h = first.frame->rows, w = first.frame->cols;

    // Frames are read in order on this thread (kept ones from the cache, the
    // others from a decoder that goes on from the last); each frame's chain
    // and encodes run as a task of their own, a few at a time, and the
    // results are gathered in frame order. A failure of any frame's chain
    // fails the request, as it would one frame at a time. The boil maps of
    // the size of the first frame serve every frame, one variation each; each
    // frame runs on the values at its own index.
    struct Encoded {
        std::shared_ptr<const std::string> original;
        std::string effect;
    };
    auto process = [&cache, &settings, &source, &box, h, w, rate](
                       WorkSlots::Slot, std::shared_ptr<const cv::Mat> f, int i) {
        auto original = cache.original_jpeg(source, i, *f, QUALITY, box);
        const EffectParams params = settings.at(i, h);
        const int index = variation_index(i, params, rate);
        const cv::Mat boiled = cache.boil(source, i, *f, h, w, params, index);
        const cv::Mat effect =
            finish_frame_effects(boiled, params, make_noise_field(h, w, params, i));
        return Encoded{std::move(original),
                       jpeg_base64(source.shown(fit_to(effect, box)), QUALITY)};
    };
    const std::size_t in_flight = std::max(2u, usable_processors());
    std::deque<std::future<Encoded>> pending;
    std::vector<Encoded> done;
    auto gather_oldest = [&] {
        done.push_back(pending.front().get());
        pending.pop_front();
    };
    pending.push_back(
        std::async(std::launch::async, process, std::move(first.slot), std::move(first.frame), 0));
    for (int i = 1; i < n; ++i) {
        if (pending.size() >= in_flight) gather_oldest();
        // i is below n, which is at most the recorded frame count.
        Read next = read_frame(i);
        if (!next.frame) break;
        pending.push_back(
            std::async(std::launch::async, process, std::move(next.slot), std::move(next.frame), i));
    }
    while (!pending.empty()) gather_oldest();

    std::vector<const std::string*> originals, effects;
    std::size_t size = 64;
    for (const Encoded& e : done) {
        originals.push_back(e.original.get());
        effects.push_back(&e.effect);
        size += e.original->size() + e.effect.size() + 6;
    }
    std::string text;
    text.reserve(size);
    text += "{\"effect_frames\":";
    append_texts(text, effects);
    text += ",\"fps\":" + nlohmann::json(fps).dump() + image_format_member(source) +
            ",\"original_frames\":";
    append_texts(text, originals);
    text += '}';
    reply_texts(res, std::move(text));
}

// The stream: the processed and unprocessed frames of a clip from a start
// frame on, at a display size, in order, written as they are made on chunked
// HTTP. Each frame is one record:
//
//   4 bytes   the length H of the header, big-endian
//   H bytes   the header, JSON: {"effect": E, "fps": r, "frame": n, "original": O},
//             and "image_format": "webp" for a clip with alpha
//   O bytes   the unprocessed frame as JPEG (WebP with alpha)
//   E bytes   the processed frame as JPEG (WebP with alpha)
//
// Every frame's images are those /preview gives for the frame, size and
// settings. With loop=1 the stream goes on from frame 0 after the last frame
// and ends only when the client goes away; else it ends after the last frame.
// A few frames are made ahead of what was written, no more: when the client
// goes away (or starts another stream, which closes this one's connection),
// the writing fails and the stream stops after the frames in hand.
void preview_stream(State& state, const Request& req, Response& res) {
    const int start = int_param(req, "frame", 0);
    const int loop = int_param(req, "loop", 0);
    if (loop != 0 && loop != 1)
        return http::reply_json(res, 400, {{"error", "loop must be 0 or 1"}});
    const std::optional<Opened> opened = open_preview(state, req, res);
    if (!opened) return;
    const AnimatedParams& settings = opened->settings;
    const DisplaySize& box = opened->box;
    const std::shared_ptr<const FilesInUse::Hold>& held = opened->held;
    const int total = opened->record.total_frames;
    if (start < 0 || start >= total)
        return http::reply_json(res, 400, {{"error", "frame must be from 0 to " +
                                                         std::to_string(total - 1)}});

    PreviewCache& cache = *state.preview_cache;
    const PreviewSource& source = opened->source;
    const PreviewCache::ClipFacts facts = cache.clip_facts(source);
    if (!facts.opens) return http::reply_json(res, 400, {{"error", "Cannot open video"}});
    const double fps = facts.fps == 0 ? 24 : facts.fps;
    const FrameRate rate = frame_rate_from_fps(facts.fps);

    struct Made {
        std::string original;
        std::string effect;
    };
    // One frame: read in order on the stream's thread, made on another.
    auto make = [&cache, source, settings, box, rate](cv::Mat frame, int n) {
        const int h = frame.rows, w = frame.cols;
        const EffectParams params = settings.at(n, h);
        const auto variation = cache.variation(h, w, params, variation_index(n, params, rate));
        const cv::Mat effect = apply_frame_effects(frame, n, params, *variation, h, w);
        return Made{jpeg_bytes(source.shown(fit_to(frame, box)), 85),
                    jpeg_bytes(source.shown(fit_to(effect, box)), 85)};
    };
    struct Stream {
        int next = 0;  // the next frame to read
        bool read_all = false;
        std::deque<std::pair<int, std::future<Made>>> ahead;
    };
    constexpr std::size_t AHEAD = 3;
    auto stream = std::make_shared<Stream>();
    stream->next = start;
    res.set_chunked_content_provider(
        "application/octet-stream",
        [&cache, &slots = state.preview_slots, held, source, stream, make, fps, total, loop](
            std::size_t, httplib::DataSink& sink) {
            // A frame is read once a place is taken for it, and the place
            // goes with the frame to the task that makes it (the stream
            // waits for its frames holding none).
            auto make_in_slot = [make](WorkSlots::Slot, cv::Mat frame, int n) {
                return make(std::move(frame), n);
            };
            while (!stream->read_all && stream->ahead.size() < AHEAD) {
                WorkSlots::Slot slot = slots.take();
                cv::Mat frame = cache.read_frame(source, stream->next);
                if (frame.empty()) {
                    stream->read_all = true;
                    break;
                }
                stream->ahead.emplace_back(
                    stream->next,
                    std::async(std::launch::async, make_in_slot, std::move(slot), std::move(frame),
                               stream->next));
                if (++stream->next >= total) {
                    if (loop) stream->next = 0;
                    else stream->read_all = true;
                }
            }
            if (stream->ahead.empty()) {
                sink.done();
                return true;
            }
            auto [n, future] = std::move(stream->ahead.front());
            stream->ahead.pop_front();
            const Made made = future.get();
            nlohmann::json fields{{"effect", made.effect.size()},
                                  {"fps", fps},
                                  {"frame", n},
                                  {"original", made.original.size()}};
            if (source.alpha) fields["image_format"] = "webp";
            const std::string header = fields.dump();
            const auto length = static_cast<std::uint32_t>(header.size());
            const char prefix[4] = {static_cast<char>(length >> 24), static_cast<char>(length >> 16),
                                    static_cast<char>(length >> 8), static_cast<char>(length)};
            return sink.write(prefix, 4) && sink.write(header.data(), header.size()) &&
                   sink.write(made.original.data(), made.original.size()) &&
                   sink.write(made.effect.data(), made.effect.size());
        });
}

}  // namespace qm::routes

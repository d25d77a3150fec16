/*
 * Turns a frame number of a stored clip into the images, maps and patterns a preview needs, each
 * built by a factory handed to the cache together with a text key. The caller takes decoded pixels
 * from frame() and passes them on to original_jpeg, boil or boiled; the latter two ask the cache
 * in turn for displacement maps and, when needed, an edge map. A background thread runs the same
 * methods ahead of requests, so both sides meet on the same keys. The queue and flags it shares
 * with read_ahead are guarded by ahead_mutex_, which is released while frames are read and values
 * made.
 */
#include "service/preview_cache.h"

#include <glib.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <future>
#include <stdexcept>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "effects/alpha.h"
#include "effects/area_shrink.h"
#include "effects/chain.h"
#include "video/opencv_files.h"

namespace qm {
namespace {

std::size_t image_bytes(const cv::Mat& m) { return m.total() * m.elemSize(); }

// A number's exact value as text, for keys.
std::string exact(double v) {
    // Hexadecimal notation does not round, so settings that differ only in their last bit still
    // get different keys. 0.5 becomes 0x1p-1 with glibc, and the longest finite double takes 24
    // characters, well inside the buffer.
    char text[40];
    std::snprintf(text, sizeof text, "%a", v);
    return text;
}

std::string join(std::initializer_list<std::string> parts) {
    std::string key;
    for (const std::string& part : parts) {
        if (!key.empty()) key += '/';
        key += part;
    }
    return key;
}

std::string frame_key(const PreviewSource& source, int frame_number) {
    return join({"frame", source.key, std::to_string(frame_number)});
}

std::string original_key(const PreviewSource& source, int frame_number, int quality,
                         DisplaySize box) {
    std::string key =
        join({"original", source.key, std::to_string(frame_number), std::to_string(quality)});
    // Full size adds nothing, so a call that leaves the box out and one that passes 0 by 0 find
    // the same entry.
    if (box != DisplaySize{})
        key += join({"", "in", std::to_string(box.max_width), std::to_string(box.max_height)});
    return key;
}

std::string edges_key(const PreviewSource& source, int frame_number, double sensitivity) {
    return join({"edges", source.key, std::to_string(frame_number), exact(sensitivity)});
}

std::string variation_key(int h, int w, const EffectParams& p, int index) {
    // These are the arguments variation() gives to generate_displacement_variation. Edge and noise
    // settings are absent, so changing them reuses the maps; a new argument there needs a place
    // here too.
    return join({"variation", std::to_string(h) + "x" + std::to_string(w),
                 std::to_string(p.region), std::to_string(p.shift), exact(p.random),
                 std::to_string(p.variations), exact(p.chunkiness),
                 std::to_string(static_cast<int>(p.wave_type)), std::to_string(p.seed),
                 std::to_string(index)});
}

// No frame where one was asked for: not kept, so that a later request asks
// the decoder again.
struct NoFrame {};

}  // namespace

cv::Size fitted_size(cv::Size size, DisplaySize box) {
    // Starting from 1 rules out enlarging, and the tighter side wins: 1920x1080 in a 640x480 box
    // gives min(0.333, 0.444), hence 640x360. A bound of zero or less is skipped.
    double scale = 1;
    if (box.max_width > 0) scale = std::min(scale, static_cast<double>(box.max_width) / size.width);
    if (box.max_height > 0)
        scale = std::min(scale, static_cast<double>(box.max_height) / size.height);
    if (scale >= 1) return size;
    // A very flat image could round to nothing: 4000x2 in a width of 100 has scale 0.025 and a
    // height of 0.05, which is raised to 1.
    return {std::max(1, static_cast<int>(std::lround(size.width * scale))),
            std::max(1, static_cast<int>(std::lround(size.height * scale)))};
}

cv::Mat fit_to(const cv::Mat& image, DisplaySize box) {
    const cv::Size fitted = fitted_size(image.size(), box);
    // Copying a cv::Mat shares its pixels, so the result may be the caller's own image and must
    // not be written to.
    if (fitted == image.size()) return image;
    if (has_alpha(image)) return resize_frame(image, fitted, cv::INTER_AREA);
    return shrink_by_area(image, fitted);
}

std::string jpeg_bytes(const cv::Mat& image, int quality) {
    std::vector<uchar> buffer;
    if (image.channels() == 4) {
        // A refusal by the encoder becomes an exception, so no empty text is returned for a failed
        // image, and in original_jpeg the factory ends before it has a value to hand over.
        if (!encode_image(".webp", image, buffer, {cv::IMWRITE_WEBP_QUALITY, quality}))
            throw std::runtime_error("WebP encoding failed");
        return std::string(buffer.begin(), buffer.end());
    }
    if (!encode_image(".jpg", image, buffer, {cv::IMWRITE_JPEG_QUALITY, quality}))
        throw std::runtime_error("JPEG encoding failed");
    return std::string(buffer.begin(), buffer.end());
}

std::string jpeg_base64(const cv::Mat& image, int quality) {
    const std::string buffer = jpeg_bytes(image, quality);
    // The length is passed because encoded images contain zero bytes. GLib allocates the text, so
    // it has to be released with g_free once copied.
    gchar* text = g_base64_encode(reinterpret_cast<const guchar*>(buffer.data()), buffer.size());
    std::string out(text);
    g_free(text);
    return out;
}

// Colour and alpha are not part of the key. One upload must therefore be given the same ones each
// time, or a value made with the others could be found.
PreviewSource PreviewCache::source(const std::string& upload_id, const std::string& path,
                                   const SourceColour& colour, bool alpha) {
    // The error_code overloads report a missing file without throwing; it then gets a key of its
    // own, and a failure to open shows up later in clip_facts or frame.
    std::error_code size_error, time_error;
    const auto size = std::filesystem::file_size(path, size_error);
    const auto time = std::filesystem::last_write_time(path, time_error);
    if (size_error || time_error) return {upload_id + "@gone", path, ShownColours(colour), alpha};
    return {upload_id + "@" + std::to_string(size) + ":" +
                std::to_string(time.time_since_epoch().count()),
            path, ShownColours(colour), alpha};
}

// The thread may lock the mutex before the constructor body runs. Members are built in declaration
// order, so whatever the loop uses has to be declared above ahead_thread_.
PreviewCache::PreviewCache(std::size_t budget_bytes)
    : cache_(budget_bytes), ahead_thread_([this] { read_ahead_loop(); }) {}

PreviewCache::~PreviewCache() {
    {
        // Setting the flag under the lock keeps it from falling between the loop's check of its
        // condition and its going to sleep, where the wake-up would be lost and the join would
        // hang.
        std::lock_guard lock(ahead_mutex_);
        stopping_ = true;
    }
    ahead_wanted_.notify_one();
    ahead_thread_.join();
}

void PreviewCache::read_ahead(const PreviewSource& source, int shown, int frames,
                              std::optional<AheadPreview> preview) {
    if (cache_.budget() == 0) return;  // nothing would be kept
    {
        std::lock_guard lock(ahead_mutex_);
        long long step = 0;  // 0: no step of the same clip
        // The step counts only within one clip; after a change of clip it stays 0 and is treated
        // like a jump. The wider type keeps the subtraction from overflowing.
        if (last_shown_ && last_shown_->first == source.key)
            step = static_cast<long long>(shown) - last_shown_->second;
        last_shown_ = std::make_pair(source.key, shown);
        ahead_.clear();
        ahead_source_ = source;
        ahead_preview_frame_.reset();
        ahead_preview_ = std::move(preview);
        // The guessed frame is always among those queued below. Going from 10 to 12 queues 13 to
        // 16 and picks 14; going from 20 to 19 queues 15 to 18 and picks 18.
        if (ahead_preview_ && step != 0 && step >= -AHEAD && step <= AHEAD &&
            shown + step >= 0 && shown + step < frames)
            ahead_preview_frame_ = static_cast<int>(shown + step);
        if (step < 0 && -step <= AHEAD) {
            for (long long n = std::max(0LL, static_cast<long long>(shown) - AHEAD);
                 n < shown && n < frames; ++n)
                ahead_.push_back(static_cast<int>(n));
        } else {
            // Near the end of the clip fewer frames are queued, and after its last frame none; the
            // loop then wakes, finds the queue empty and sleeps again.
            const int count = step > 0 && step <= AHEAD ? AHEAD : 1;
            for (long long n = static_cast<long long>(shown) + 1;
                 n <= static_cast<long long>(shown) + count && n < frames; ++n)
                ahead_.push_back(static_cast<int>(n));
        }
    }
    ahead_wanted_.notify_one();
}

void PreviewCache::read_ahead_loop() {
    for (;;) {
        PreviewSource source;
        int wanted = 0;
        std::optional<AheadPreview> preview;
        {
            std::unique_lock lock(ahead_mutex_);
            // Each pass starts by reporting the previous frame finished, whether it succeeded or
            // threw. Waiters check the queue too, so a notice between two frames does not release
            // them.
            reading_ahead_ = false;
            ahead_done_.notify_all();
            ahead_wanted_.wait(lock, [&] { return stopping_ || !ahead_.empty(); });
            if (stopping_) return;
            // Copies are taken because read_ahead may replace the source and preview while this
            // thread works unlocked. A frame already taken off the queue is completed even if a
            // new call clears the rest.
            source = *ahead_source_;
            wanted = ahead_.front();
            ahead_.pop_front();
            if (ahead_preview_frame_ == wanted) preview = ahead_preview_;
            // Set under the same lock as the removal, so that no waiter sees an empty queue while
            // its last frame is still being made.
            reading_ahead_ = true;
        }
        try {
            const std::shared_ptr<const cv::Mat> made = frame(source, wanted);
            if (made && preview) make_preview_values(source, wanted, *made, *preview);
        } catch (const std::exception&) {
            // A value that cannot be made now is made, or fails, when asked for.
        }
    }
}

// The results are dropped here: the calls serve to fill the cache under the keys a request will
// use. Size, settings and variation index must therefore be derived as the request derives them.
void PreviewCache::make_preview_values(const PreviewSource& source, int n, const cv::Mat& frame,
                                       const AheadPreview& preview) {
    const int h = frame.rows, w = frame.cols;
    const EffectParams params = preview.settings.at(n, h);
    const int index = variation_index(n, params, preview.rate);
    // As in the request: the original is encoded while the frame is boiled.
    auto original = std::async(std::launch::async, [&] {
        return original_jpeg(source, n, frame, preview.quality, preview.box);
    });
    try {
        boiled(source, n, frame, params, index);
        noise_pattern(h, w, params, n);
    } catch (...) {
        // The task refers to locals of this call, so it has to end first. wait() does not rethrow
        // the task's own exception, which leaves the one from the boil or noise to travel on.
        original.wait();
        throw;
    }
    // get() rethrows a failed encoding, which read_ahead_loop catches.
    original.get();
}

void PreviewCache::wait_for_read_ahead() {
    {
        std::unique_lock lock(ahead_mutex_);
        // The lock is given up before the wait for the decoders, so read_ahead and the loop are
        // not held up by it.
        ahead_done_.wait(lock, [&] { return stopping_ || (ahead_.empty() && !reading_ahead_); });
    }
    decoders_.wait_for_looks();
}

PreviewCache::ClipFacts PreviewCache::clip_facts(const PreviewSource& source) {
    return *cache_.get_or_make<ClipFacts>(
        join({"clip", source.key}),
        [&] {
            auto capture = open_capture(source.path);
            // A file that does not open yields an ordinary value with a rate of 0, not an
            // exception. The rate is read before the capture is moved into the pool.
            ClipFacts facts{capture->isOpened(), 0.0};
            if (facts.opens) {
                facts.fps = capture->get(cv::CAP_PROP_FPS);
                // It stands before the first frame: the next read of frame 0
                // needs no new decoder (one without alpha: the frames of a
                // clip with alpha come from the frame decoder).
                if (!source.alpha) decoders_.put_back(source.key, std::move(capture), 0);
            }
            return facts;
        },
        [](const ClipFacts&) { return sizeof(ClipFacts); });
}

cv::Mat PreviewCache::read_frame(const PreviewSource& source, int frame_number) {
    return decoders_.read(source.key, source.path, frame_number, source.alpha);
}

std::shared_ptr<const cv::Mat> PreviewCache::frame(const PreviewSource& source, int frame_number) {
    try {
        return cache_.get_or_make<cv::Mat>(
            frame_key(source, frame_number),
            [&] {
                cv::Mat frame = decoders_.read(source.key, source.path, frame_number, source.alpha);
                // NoFrame does not derive from std::exception, so read_ahead_loop would not catch
                // it. It must be turned into null below, or it would end the process from that
                // thread.
                if (frame.empty()) throw NoFrame{};
                return frame;
            },
            image_bytes);
    } catch (const NoFrame&) {
        return nullptr;
    }
}

std::shared_ptr<const std::string> PreviewCache::original_jpeg(const PreviewSource& source,
                                                               int frame_number,
                                                               const cv::Mat& frame, int quality,
                                                               DisplaySize box) {
    // Fitting comes before the colour conversion, so only the pixels shown are converted. The key
    // holds the frame's number, not its pixels: `frame` must be that very frame of the source, as
    // in edges and boiled.
    return cache_.get_or_make<std::string>(
        original_key(source, frame_number, quality, box),
        [&] { return jpeg_base64(source.shown(fit_to(frame, box)), quality); },
        [](const std::string& text) { return text.size(); });
}

std::shared_ptr<const cv::Mat> PreviewCache::edges(const PreviewSource& source, int frame_number,
                                                   const cv::Mat& frame, double sensitivity) {
    return cache_.get_or_make<cv::Mat>(
        edges_key(source, frame_number, sensitivity),
        [&] { return detect_color_edges(frame, sensitivity); }, image_bytes);
}

std::shared_ptr<const DisplacementPair> PreviewCache::variation(int h, int w,
                                                                const EffectParams& p, int index) {
    return cache_.get_or_make<DisplacementPair>(
        variation_key(h, w, p, index),
        [&] {
            return generate_displacement_variation(h, w, p.region, p.shift, p.random, p.variations,
                                                   p.chunkiness, p.wave_type, p.seed, index);
        },
        [](const DisplacementPair& maps) {
            return image_bytes(maps.first) + image_bytes(maps.second);
        });
}

cv::Mat PreviewCache::boil(const PreviewSource& source, int frame_number, const cv::Mat& frame,
                           int h, int w, const EffectParams& params, int index) {
    // The shared pointers keep the maps and edge map alive through boil_stage, even if the cache
    // drops its entries meanwhile.
    const auto maps = variation(h, w, params, index);
    std::shared_ptr<const cv::Mat> edge_map;
    if (boil_uses_edges(params)) edge_map = edges(source, frame_number, frame, params.edge_sens);
    return boil_stage(frame, *maps, edge_map ? *edge_map : cv::Mat(), params);
}

std::shared_ptr<const cv::Mat> PreviewCache::boiled(const PreviewSource& source,
                                                    int frame_number, const cv::Mat& frame,
                                                    const EffectParams& params, int index) {
    // The factory goes back to the cache for the maps and edges, so the cache has to allow
    // requests for other keys while a value is being made.
    return cache_.get_or_make<cv::Mat>(
        join({"boiled", source.key, std::to_string(frame_number), exact(params.edge_sens),
              exact(params.edge_weight), variation_key(frame.rows, frame.cols, params, index)}),
        [&] { return boil(source, frame_number, frame, frame.rows, frame.cols, params, index); },
        image_bytes);
}

std::shared_ptr<const std::optional<cv::Mat>> PreviewCache::noise_pattern(int h, int w,
                                                                          const EffectParams& p,
                                                                          int frame_index) {
    // Without noise nothing is made (and nothing kept).
    if (p.noise_type == NoiseType::none || p.noise_intensity == 0.0)
        return std::make_shared<const std::optional<cv::Mat>>();
    return cache_.get_or_make<std::optional<cv::Mat>>(
        join({"noise", std::to_string(h) + "x" + std::to_string(w),
              std::to_string(static_cast<int>(p.noise_type)), exact(p.noise_size),
              exact(p.noise_random), exact(p.noise_speed), std::to_string(p.seed),
              std::to_string(p.loop_frames), std::to_string(frame_index)}),
        [&] { return make_noise_pattern(h, w, p, frame_index); },
        [](const std::optional<cv::Mat>& field) { return field ? image_bytes(*field) : 0; });
}

void PreviewCache::prefer_variations(int h, int w, const EffectParams& params) {
    // (A count far beyond the page's range keeps only the variations it has
    // made; touching a key not kept does nothing.)
    const int count = std::min(params.variations, 64);
    for (int i = 0; i < count; ++i) cache_.touch(variation_key(h, w, params, i));
}

void PreviewCache::prefer_batch(const PreviewSource& source, int count, int quality,
                                const EffectParams& params, DisplaySize box) {
    const bool uses_edges = boil_uses_edges(params);
    // Counting down makes frame 0 the last one touched: for a count of 3 the order is 2, 1, 0. A
    // count of zero touches nothing.
    for (int i = count - 1; i >= 0; --i) {
        cache_.touch(frame_key(source, i));
        cache_.touch(original_key(source, i, quality, box));
        if (uses_edges) cache_.touch(edges_key(source, i, params.edge_sens));
    }
}

}  // namespace qm

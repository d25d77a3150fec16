// What the previews keep between requests: open decoders, and in one cache
// bounded in bytes the decoded frames and everything made from them, each
// under exactly what it depends on.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include <opencv2/core.hpp>

#include "effects/frame_rate.h"
#include "effects/keyframes.h"
#include "effects/line_boil.h"
#include "effects/settings.h"
#include "service/preview_decoder.h"
#include "system/byte_cache.h"
#include "video/colour.h"

namespace qm {

// The JPEG of an 8-bit BGR image at a quality; for a BGRA image (a clip
// with alpha) a WebP with its alpha, at the same quality.
std::string jpeg_bytes(const cv::Mat& image, int quality);

// base64 text (RFC 4648) of jpeg_bytes of the image.
std::string jpeg_base64(const cv::Mat& image, int quality);

// The box a preview image is shown in, in pixels; 0 for a side without a
// bound (the default: full size).
struct DisplaySize {
    int max_width = 0;
    int max_height = 0;
    bool operator==(const DisplaySize&) const = default;
};

// The size an image of `size` is shown at in the box: scaled to fit, aspect
// kept (each side rounded, at least 1), never enlarged.
cv::Size fitted_size(cv::Size size, DisplaySize box);

// The image scaled to fitted_size by area averaging; the image itself when
// it already fits.
cv::Mat fit_to(const cv::Mat& image, DisplaySize box);

// A stored clip as the cache knows it: its path, and a key naming the upload
// and the file's current size and modification time. The service never
// changes a stored file, but should one change or go away behind its back,
// what was kept of the old file is no longer found under the new key.
struct PreviewSource {
    std::string key;
    std::string path;
    // The images as a player that honours the clip's colour description
    // shows its render; both images of a reply pass through it.
    ShownColours shown;
    // The clip's frames carry alpha: they are read with it, and its preview
    // images are WebP, which holds it.
    bool alpha = false;
};

// Entries and their keys:
//   clip facts   by source
//   frame        by source and requested frame number
//   original     by source, frame number, JPEG quality and shown size (base64
//                JPEG text)
//   edge map     by source, frame number and edge sensitivity
//   variation    by frame size, the map settings (region, shift, random,
//                variations, chunkiness, wave_type, seed) and the
//                variation's index
//   boiled frame by source, frame number, edge sensitivity, edge weight and
//                the variation's key
//   noise pattern by frame size, the noise settings but the intensity, the
//                seed, the loop length and the frame index (the field before its intensity: a new
//                intensity costs a multiply)
// Every value is made exactly as the uncached chain makes it, so replies are
// the same bytes with or without the cache.
class PreviewCache {
public:
    explicit PreviewCache(std::size_t budget_bytes);
    // Waits for a frame being read ahead.
    ~PreviewCache();
    PreviewCache(const PreviewCache&) = delete;
    PreviewCache& operator=(const PreviewCache&) = delete;

    // The source of an upload's stored file as it is now.
    static PreviewSource source(const std::string& upload_id, const std::string& path,
                                const SourceColour& colour = {}, bool alpha = false);

    struct ClipFacts {
        bool opens = false;  // the decoder opens the file
        double fps = 0;      // the frame rate it reports
    };
    ClipFacts clip_facts(const PreviewSource& source);

    // The frame the decoder delivers for frame_number, or null when none.
    std::shared_ptr<const cv::Mat> frame(const PreviewSource& source, int frame_number);

    // The frame the decoder delivers for frame_number, read through the kept
    // decoders but not kept itself (a stream of a whole clip would push out
    // everything else); empty when none.
    cv::Mat read_frame(const PreviewSource& source, int frame_number);

    // Has the frames the user is likely to ask next made on a thread of the
    // cache's own, so that a request for one finds it made (or waits for it
    // once), given the frame just shown and the clip's frame count (no
    // frame at or after it is read: past its end a decoder would read the
    // last stretch of the clip again only to find nothing). The
    // single-frame preview calls it as it answers. In the direction of
    // travel:
    //   - after a step forward (1 to AHEAD frames on from the frame shown
    //     before), the next AHEAD frames, nearest first;
    //   - after a step back, the AHEAD frames before it, read from the first
    //     on (one positioning of a decoder for all of them, where reading
    //     each alone would position a decoder for each);
    //   - otherwise (the first frame shown, the same frame again, a jump),
    //     the next frame: the slider mostly moves forward.
    // A new call replaces what the last one asked and has not begun: after a
    // jump nothing more is read where the user was. Without a budget
    // nothing is read ahead.
    //
    // Given the preview just answered, the frame the user will likely ask
    // next (after a step, the same step again, within the frames read
    // ahead) has the values of a preview made as well, with the same
    // settings: its original fitted to the box as JPEG, its boiled frame and
    // its noise pattern. A request for it then only finishes the effect and
    // encodes it. After a jump nothing more is made: where the user goes is
    // not known yet.
    struct AheadPreview {
        AnimatedParams settings;
        DisplaySize box;
        int quality = 85;
        FrameRate rate = FALLBACK_FRAME_RATE;  // the clip's, which numbers its frames
    };
    static constexpr int AHEAD = 4;
    void read_ahead(const PreviewSource& source, int shown, int frames,
                    std::optional<AheadPreview> preview = std::nullopt);
    // Returns once no frame is being or waiting to be read ahead, and the
    // decoders' looks at the clips seen so far are done.
    void wait_for_read_ahead();

    // The frame fitted to the box, as JPEG base64 text.
    std::shared_ptr<const std::string> original_jpeg(const PreviewSource& source,
                                                     int frame_number, const cv::Mat& frame,
                                                     int quality, DisplaySize box = {});

    std::shared_ptr<const cv::Mat> edges(const PreviewSource& source, int frame_number,
                                         const cv::Mat& frame, double sensitivity);

    // Variation `index` of the boil maps of size (h, w) for these settings.
    std::shared_ptr<const DisplacementPair> variation(int h, int w, const EffectParams& params,
                                                      int index);

    // boil_stage of the frame with its edge map (made or found when the boil
    // reads it) and variation `index` of the maps of size (h, w). The maps
    // and edge maps are kept; the boiled frame is made anew on each call.
    cv::Mat boil(const PreviewSource& source, int frame_number, const cv::Mat& frame, int h,
                 int w, const EffectParams& params, int index);

    // boil() with the maps of the frame's own size, kept.
    std::shared_ptr<const cv::Mat> boiled(const PreviewSource& source, int frame_number,
                                          const cv::Mat& frame, const EffectParams& params,
                                          int index);

    // make_noise_pattern's pattern for these settings and frame.
    std::shared_ptr<const std::optional<cv::Mat>> noise_pattern(int h, int w,
                                                                const EffectParams& params,
                                                                int frame_index);

    // Marks every variation of the boil maps of size (h, w) for these
    // settings that is kept as recently used. Moving along the clip, each
    // frame makes its own frame, edge map, boiled frame and noise pattern,
    // but the variations serve every frame in turn: at 4K they are the
    // dearest values to make again (66 MB each), and without this a scrub
    // through `variations` x `hold` frames would push each out just before
    // its turn came again.
    void prefer_variations(int h, int w, const EffectParams& params);

    // Marks the frames, originals and edge maps a batch of frames 0 to
    // count - 1 will read as recently used, the first frames most recently:
    // values the batch makes on its way then push out other values first,
    // and then those of its own last frames rather than those it has yet to
    // read.
    void prefer_batch(const PreviewSource& source, int count, int quality,
                      const EffectParams& params, DisplaySize box = {});

    const ByteBoundedCache& store() const { return cache_; }
    // Decoders opened to read frames so far.
    std::size_t decoders_opened() const { return decoders_.opened(); }
    std::size_t moves_leaving_frames_out() const { return decoders_.moved_leaving_out(); }

private:
    void read_ahead_loop();
    // The values of the preview of frame n (`frame`) but the effect's JPEG.
    void make_preview_values(const PreviewSource& source, int n, const cv::Mat& frame,
                             const AheadPreview& preview);

    ByteBoundedCache cache_;
    DecoderPool decoders_;

    std::mutex ahead_mutex_;
    std::condition_variable ahead_wanted_;
    std::condition_variable ahead_done_;
    std::optional<PreviewSource> ahead_source_;  // the clip of the frames to read ahead
    std::deque<int> ahead_;                     // the frames to read ahead, in order
    std::optional<int> ahead_preview_frame_;    // the one whose preview values are made too
    std::optional<AheadPreview> ahead_preview_;
    std::optional<std::pair<std::string, int>> last_shown_;  // source key and frame
    bool reading_ahead_ = false;
    bool stopping_ = false;
    std::thread ahead_thread_;  // started last, ended first
};

}  // namespace qm

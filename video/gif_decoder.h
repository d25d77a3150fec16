// Reading animated GIFs frame by frame with giflib, composing each frame
// onto the canvas so that every frame comes out as the full RGB picture shown
// at that point of the animation.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "video/gif.h"
#include "video/gif_timeline.h"

namespace qm {

// Upper bound on the memory held by decoded pictures (the working canvas
// and every picture kept), so that a small hostile file cannot exhaust memory.
inline constexpr std::size_t GIF_MEMORY_LIMIT = std::size_t{1} << 30;

// Where the GIF bytes come from: a file by path, or a buffer that outlives
// the readers made from it.
struct GifSource {
    std::string path;
    std::span<const std::uint8_t> bytes;
    bool in_memory = false;

    static GifSource file(std::string path) { return {std::move(path), {}, false}; }
    static GifSource memory(std::span<const std::uint8_t> bytes) { return {{}, bytes, true}; }
};

// Reads the frames of one GIF in order. Failures throw std::runtime_error
// with giflib's description (or a description of the limit reached).
class GifReader {
public:
    GifReader(const GifSource& source, std::size_t memory_limit = GIF_MEMORY_LIMIT);
    ~GifReader();
    GifReader(const GifReader&) = delete;
    GifReader& operator=(const GifReader&) = delete;

    // Advances to the next frame; false after the last one. With compose
    // false the frame's pixels are skipped (only its timing is read) and
    // picture() is not kept up to date.
    bool next_frame(bool compose = true);

    // The current frame's picture (CV_8UC3, RGB), owned by the reader and
    // overwritten by the next frame: clone it to keep it.
    const cv::Mat& picture() const { return canvas_; }
    // Its coverage (CV_8UC1): 255 where a frame has painted the pixel and no
    // disposal has cleared it since, 0 elsewhere (transparent in a browser).
    const cv::Mat& coverage() const { return alpha_; }
    // Whether a frame composed so far left a pixel uncovered.
    bool has_transparency() const { return transparent_; }
    // The current frame's display duration: its delay in milliseconds, or
    // 100 when it states none or 0.
    int duration_ms() const { return duration_ms_; }
    int frame_index() const { return frame_index_; }
    // Canvas size, known once the first frame is read.
    int width() const { return width_; }
    int height() const { return height_; }
    std::size_t memory_limit() const { return memory_limit_; }

    struct Input;  // the byte stream giflib reads through

private:
    struct Disposal {
        int mode = 0;
        cv::Rect rect;
        cv::Mat saved;  // the rectangle's earlier content, for "restore to previous"
        cv::Mat saved_alpha;
    };

    [[noreturn]] void fail(int error_code) const;
    void read_extension(int& delay_cs, int& disposal, int& transparent);
    void start_canvas(const cv::Rect& first_frame);
    void dispose_previous();
    void compose_image(const cv::Rect& frame, int transparent);
    void skip_image();

    std::unique_ptr<Input> input_;
    void* gif_ = nullptr;  // GifFileType
    std::size_t memory_limit_;
    cv::Mat canvas_;
    cv::Mat alpha_;
    bool transparent_ = false;
    cv::Vec3b background_{0, 0, 0};
    Disposal pending_;
    std::vector<std::uint8_t> line_;
    int width_ = 0;
    int height_ = 0;
    int duration_ms_ = 0;
    int frame_index_ = -1;
    bool composed_ = true;  // every frame so far has been composed
    bool finished_ = false;
};

// Decodes every frame of a GIF, keeping all pictures within memory_limit.
DecodedGif decode_gif_source(const GifSource& source, std::size_t memory_limit = GIF_MEMORY_LIMIT);

// A GIF prepared for a clip of target_seconds: its plan and the pictures of
// only those frames the clip shows (empty Mats for the others).
struct GifClip {
    GifOutputPlan plan;
    int width = 0;
    int height = 0;
    std::vector<int> durations_ms;
    std::vector<cv::Mat> pictures;  // indexed by GIF frame
    // Where the GIF leaves pixels transparent: the coverage of those same
    // frames (GifReader::coverage); empty when no frame does.
    std::vector<cv::Mat> coverage;
    bool transparent = false;
};

// Reads the GIF twice: once for the frame timings only, then for the
// pictures, keeping just the frames the plan uses, so memory stays bounded
// by the clip's length rather than the GIF's. Throws std::runtime_error
// ("No frames found in GIF" when there is none).
GifClip load_gif_clip(const GifSource& source, double target_seconds,
                      std::size_t memory_limit = GIF_MEMORY_LIMIT);

}  // namespace qm

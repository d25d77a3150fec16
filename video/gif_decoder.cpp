#include "video/gif_decoder.h"

#include <gif_lib.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <stdexcept>

namespace qm {

namespace {

// What one kept picture costs besides its pixels (matrix header and
// allocation), so that a GIF of many tiny frames is bounded too.
constexpr std::size_t kPictureOverhead = 256;

GifFileType* as_gif(void* p) { return static_cast<GifFileType*>(p); }

std::string error_text(int code) {
    // giflib leaves the code unset when the LZW code size byte cannot be
    // read, which is a failed read like any other.
    if (code == 0) code = D_GIF_ERR_READ_FAILED;
    const char* text = GifErrorString(code);
    return text ? text : "Unknown GIF error " + std::to_string(code);
}

std::size_t picture_bytes(int width, int height) {
    return static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 3;
}

std::string size_text(int width, int height) {
    return std::to_string(width) + "x" + std::to_string(height);
}

[[noreturn]] void too_large(int width, int height, std::size_t frames) {
    throw std::runtime_error("GIF too large: " + std::to_string(frames) + " frames of " +
                             size_text(width, height) + " pixels exceed the decoding limit");
}

// Row order of an image: interlaced images store every 8th row from 0, every
// 8th from 4, every 4th from 2, then every 2nd from 1.
std::vector<int> row_order(int height, bool interlaced) {
    std::vector<int> rows;
    rows.reserve(static_cast<std::size_t>(height));
    if (!interlaced) {
        for (int r = 0; r < height; ++r) rows.push_back(r);
        return rows;
    }
    static constexpr int starts[] = {0, 4, 2, 1};
    static constexpr int steps[] = {8, 8, 4, 2};
    for (int pass = 0; pass < 4; ++pass)
        for (int r = starts[pass]; r < height; r += steps[pass]) rows.push_back(r);
    return rows;
}

}  // namespace

struct GifReader::Input {
    std::FILE* file = nullptr;
    std::span<const std::uint8_t> bytes;
    std::size_t pos = 0;

    ~Input() {
        if (file) std::fclose(file);
    }

    int read(GifByteType* out, int length) {
        if (length <= 0) return 0;
        if (file) return static_cast<int>(std::fread(out, 1, static_cast<std::size_t>(length), file));
        std::size_t n = std::min(static_cast<std::size_t>(length), bytes.size() - pos);
        if (n) std::copy_n(bytes.data() + pos, n, out);
        pos += n;
        return static_cast<int>(n);
    }

    // True when no byte is left to read.
    bool exhausted() {
        if (!file) return pos >= bytes.size();
        int c = std::getc(file);
        if (c == EOF) return true;
        std::ungetc(c, file);
        return false;
    }
};

namespace {

int read_input(GifFileType* gif, GifByteType* out, int length) {
    return static_cast<GifReader::Input*>(gif->UserData)->read(out, length);
}

}  // namespace

GifReader::GifReader(const GifSource& source, std::size_t memory_limit)
    : input_(std::make_unique<Input>()), memory_limit_(memory_limit) {
    if (source.in_memory) {
        input_->bytes = source.bytes;
    } else {
        input_->file = std::fopen(source.path.c_str(), "rb");
        if (!input_->file) fail(D_GIF_ERR_OPEN_FAILED);
    }
    int error = 0;
    gif_ = DGifOpen(input_.get(), read_input, &error);
    if (!gif_) fail(error);
}

GifReader::~GifReader() {
    if (gif_) DGifCloseFile(as_gif(gif_), nullptr);
}

void GifReader::fail(int error_code) const { throw std::runtime_error(error_text(error_code)); }

bool GifReader::next_frame(bool compose) {
    if (finished_) return false;
    if (compose && !composed_)
        throw std::logic_error("GIF frames after a skipped frame cannot be composed");
    GifFileType* gif = as_gif(gif_);

    // The graphics control extension before an image sets that image's
    // delay, disposal and transparent colour; the last one seen wins.
    int delay_cs = 0;
    int disposal = DISPOSAL_UNSPECIFIED;
    int transparent = NO_TRANSPARENT_COLOR;
    for (;;) {
        // Many files end without the trailer byte: running out of data
        // between records ends the animation like the trailer does.
        if (input_->exhausted()) {
            finished_ = true;
            return false;
        }
        gif->Error = 0;
        GifRecordType type = UNDEFINED_RECORD_TYPE;
        if (DGifGetRecordType(gif, &type) == GIF_ERROR) fail(gif->Error);
        if (type == TERMINATE_RECORD_TYPE) {
            finished_ = true;
            return false;
        }
        if (type == EXTENSION_RECORD_TYPE) {
            read_extension(delay_cs, disposal, transparent);
            continue;
        }
        if (type != IMAGE_DESC_RECORD_TYPE) fail(D_GIF_ERR_WRONG_RECORD);

        if (DGifGetImageHeader(gif) == GIF_ERROR) fail(gif->Error);
        const GifImageDesc& desc = gif->Image;
        cv::Rect rect(desc.Left, desc.Top, desc.Width, desc.Height);
        ++frame_index_;
        if (frame_index_ == 0) start_canvas(rect);
        if (compose) {
            dispose_previous();
            cv::Rect visible = rect & cv::Rect(0, 0, width_, height_);
            pending_ = Disposal{disposal, visible, {}};
            if (disposal == DISPOSE_PREVIOUS && !visible.empty()) {
                pending_.saved = canvas_(visible).clone();
                pending_.saved_alpha = alpha_(visible).clone();
            }
            compose_image(rect, transparent);
            if (!transparent_ && cv::countNonZero(alpha_) < static_cast<int>(alpha_.total())) transparent_ = true;
        } else {
            composed_ = false;
            skip_image();
        }
        duration_ms_ = delay_cs > 0 ? delay_cs * 10 : 100;
        return true;
    }
}

void GifReader::read_extension(int& delay_cs, int& disposal, int& transparent) {
    GifFileType* gif = as_gif(gif_);
    int code = 0;
    GifByteType* block = nullptr;
    if (DGifGetExtension(gif, &code, &block) == GIF_ERROR) fail(gif->Error);
    if (code == GRAPHICS_EXT_FUNC_CODE && block) {
        GraphicsControlBlock gcb;
        // A control block of the wrong length is ignored.
        if (DGifExtensionToGCB(block[0], block + 1, &gcb) == GIF_OK) {
            delay_cs = gcb.DelayTime;
            disposal = gcb.DisposalMode;
            transparent = gcb.TransparentColor;
        }
    }
    while (block) {
        if (DGifGetExtensionNext(gif, &block) == GIF_ERROR) fail(gif->Error);
    }
}

// The canvas is the logical screen, grown to hold the first frame when the
// screen is stated smaller than it (later frames are clipped to the canvas).
//
// The canvas starts out, and "restore to background" clears to, the
// background colour of the global palette, or black when the file has no
// global palette or its background index lies outside it. The output has no
// alpha, so areas no frame has painted (transparent in a browser) show that
// colour, the one the file itself names for its background.
void GifReader::start_canvas(const cv::Rect& first_frame) {
    const GifFileType* gif = as_gif(gif_);
    const long long w = std::max<long long>(gif->SWidth, static_cast<long long>(first_frame.x) + first_frame.width);
    const long long h = std::max<long long>(gif->SHeight, static_cast<long long>(first_frame.y) + first_frame.height);
    if (w <= 0 || h <= 0) throw std::runtime_error("GIF has no picture area (" + std::to_string(w) + "x" + std::to_string(h) + ")");
    width_ = static_cast<int>(w);
    height_ = static_cast<int>(h);
    // The canvas and a saved copy of it for "restore to previous".
    if (2 * picture_bytes(width_, height_) > memory_limit_) too_large(width_, height_, 1);

    const ColorMapObject* global = gif->SColorMap;
    if (global && gif->SBackGroundColor >= 0 && gif->SBackGroundColor < global->ColorCount) {
        const GifColorType& c = global->Colors[gif->SBackGroundColor];
        background_ = cv::Vec3b(c.Red, c.Green, c.Blue);
    }
}

void GifReader::dispose_previous() {
    if (canvas_.empty()) {
        canvas_ = cv::Mat(height_, width_, CV_8UC3, cv::Scalar(background_[0], background_[1], background_[2]));
        alpha_ = cv::Mat::zeros(height_, width_, CV_8UC1);
    }
    if (pending_.rect.empty()) return;
    if (pending_.mode == DISPOSE_BACKGROUND) {
        canvas_(pending_.rect).setTo(cv::Scalar(background_[0], background_[1], background_[2]));
        alpha_(pending_.rect).setTo(0);
    } else if (pending_.mode == DISPOSE_PREVIOUS) {
        pending_.saved.copyTo(canvas_(pending_.rect));
        pending_.saved_alpha.copyTo(alpha_(pending_.rect));
    }
}

void GifReader::compose_image(const cv::Rect& frame, int transparent) {
    GifFileType* gif = as_gif(gif_);
    const cv::Rect visible = frame & cv::Rect(0, 0, width_, height_);
    if (visible.empty()) return skip_image();

    const ColorMapObject* palette = gif->Image.ColorMap ? gif->Image.ColorMap : gif->SColorMap;
    if (!palette) fail(D_GIF_ERR_NO_COLOR_MAP);

    // Indices outside the palette and the transparent index leave the canvas
    // as it is.
    std::array<cv::Vec3b, 256> colours{};
    std::array<bool, 256> opaque{};
    const int count = std::min(palette->ColorCount, 256);
    for (int i = 0; i < count; ++i) {
        colours[i] = cv::Vec3b(palette->Colors[i].Red, palette->Colors[i].Green, palette->Colors[i].Blue);
        opaque[i] = i != transparent;
    }

    // Rows and columns beyond the canvas are decoded (the data is one
    // stream) but not drawn; once the last visible row is in, the rest of
    // the image is skipped undecoded.
    line_.resize(static_cast<std::size_t>(frame.width));
    const int visible_rows = visible.height;  // rows 0 .. visible_rows-1 of the frame
    const int visible_cols = visible.width;
    int drawn = 0;
    for (int row : row_order(frame.height, gif->Image.Interlace)) {
        if (DGifGetLine(gif, line_.data(), frame.width) == GIF_ERROR) fail(gif->Error);
        if (row >= visible_rows) continue;
        auto* out = canvas_.ptr<cv::Vec3b>(frame.y + row) + frame.x;
        auto* covered = alpha_.ptr<std::uint8_t>(frame.y + row) + frame.x;
        for (int x = 0; x < visible_cols; ++x) {
            const std::uint8_t index = line_[static_cast<std::size_t>(x)];
            if (opaque[index]) {
                out[x] = colours[index];
                covered[x] = 255;
            }
        }
        if (++drawn == visible_rows) {
            if (visible_rows < frame.height) skip_image();
            return;
        }
    }
}

// Skips the rest of the current image's data blocks without decoding them.
void GifReader::skip_image() {
    GifFileType* gif = as_gif(gif_);
    GifByteType* block = nullptr;
    do {
        if (DGifGetCodeNext(gif, &block) == GIF_ERROR) fail(gif->Error);
    } while (block);
}

DecodedGif decode_gif_source(const GifSource& source, std::size_t memory_limit) {
    GifReader reader(source, memory_limit);
    DecodedGif decoded;
    while (reader.next_frame()) {
        const std::size_t frames = decoded.frames.size() + 1;
        const std::size_t each = picture_bytes(reader.width(), reader.height()) + kPictureOverhead;
        if (2 * picture_bytes(reader.width(), reader.height()) + frames * each > memory_limit)
            too_large(reader.width(), reader.height(), frames);
        decoded.frames.push_back(reader.picture().clone());
        decoded.durations_ms.push_back(reader.duration_ms());
    }
    return decoded;
}

DecodedGif decode_gif(const std::string& path) { return decode_gif_source(GifSource::file(path)); }

GifClip load_gif_clip(const GifSource& source, double target_seconds, std::size_t memory_limit) {
    GifClip clip;
    {
        GifReader timing(source, memory_limit);
        while (timing.next_frame(false)) clip.durations_ms.push_back(timing.duration_ms());
        clip.width = timing.width();
        clip.height = timing.height();
    }
    clip.plan = gif_output_frame_indices(clip.durations_ms, target_seconds);

    std::vector<bool> needed(clip.durations_ms.size(), false);
    std::size_t distinct = 0;
    for (int i : clip.plan.frame_indices) {
        if (!needed[static_cast<std::size_t>(i)]) ++distinct;
        needed[static_cast<std::size_t>(i)] = true;
    }
    const std::size_t each = picture_bytes(clip.width, clip.height) + kPictureOverhead;
    if (2 * picture_bytes(clip.width, clip.height) + distinct * each > memory_limit)
        too_large(clip.width, clip.height, distinct);

    // Every frame is decoded, so a damaged frame fails the whole GIF even
    // when the clip would not show it.
    clip.pictures.resize(clip.durations_ms.size());
    std::vector<cv::Mat> coverage(clip.durations_ms.size());
    GifReader reader(source, memory_limit);
    std::size_t frames = 0;
    while (reader.next_frame()) {
        const std::size_t i = static_cast<std::size_t>(reader.frame_index());
        if (i < needed.size() && needed[i]) {
            clip.pictures[i] = reader.picture().clone();
            coverage[i] = reader.coverage().clone();
        }
        ++frames;
    }
    if (frames != clip.durations_ms.size()) throw std::runtime_error("GIF changed while it was read");
    // Only the frames the clip shows count.
    for (std::size_t i = 0; i < coverage.size() && !clip.transparent; ++i)
        clip.transparent = !coverage[i].empty() && cv::countNonZero(coverage[i]) < static_cast<int>(coverage[i].total());
    if (clip.transparent) clip.coverage = std::move(coverage);
    return clip;
}

}  // namespace qm

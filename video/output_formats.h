// The files a render can produce: one row per format, read by the render
// job, the routes and the command-line renderer.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "video/export_options.h"

namespace qm {

// How a format holds the colours of the rendered frames.
enum class ColourForm {
    yuv,          // YUV labelled with the source's colour description and range
    yuv_limited,  // the same, always in limited range (ProRes knows no other)
    shown_rgb,    // RGB as a player that honours the source's description shows it
    frames,       // the chain's frames themselves, unlabelled
};

struct OutputFormat {
    const char* name;          // as requests and options name it: "mp4"
    const char* extension;     // of the output and save names: ".mp4"
    const char* content_type;  // of downloads
    const char* description;   // for the Save dialog's file-type filter: "MP4 video"
    // Encoder arguments for the streamed frames, between the raw input and
    // the output file.
    std::vector<std::string> video_args;
    // Whether the source's first audio track is added, and the encoder
    // arguments for it (the video is copied as it is).
    bool audio;
    std::vector<std::string> audio_args;
    // A palette is computed from the whole rendered clip and then applied
    // (animated GIF); the frames go to a lossless file first.
    bool palette;
    ColourForm colour;
    // Encoder arguments in place of video_args when the source's frames
    // carry alpha and the format keeps it (frames then stream as BGRA);
    // empty where the format holds no alpha (a source with alpha is then
    // flattened over the render's background).
    std::vector<std::string> alpha_video_args = {};
    // The frames are written as numbered image files (the render job's
    // frame_pattern), gathered in a stored zip where the output path ends
    // with ".zip", else into the folder the output path names.
    bool image_sequence = false;
};

// Every format; the first, "mp4", is the default.
std::span<const OutputFormat> output_formats();

// How a format makes its file at one quality.
struct EncodeRecipe {
    // Encoder arguments for the frames (formats without a palette).
    std::vector<std::string> video_args;
    // Formats with a palette: the two filters, and the arguments that write
    // the paletted frames.
    std::string palette_gen;
    std::string palette_use;
    std::vector<std::string> palette_output_args;

    bool uses_palette() const { return !palette_gen.empty(); }
};

// The format's recipe at a quality; `grain`: the noise overlay is on, for
// which some encoders have a tuning of their own; `alpha`: the frames carry
// alpha that the format keeps (its alpha_video_args, with the quality's own
// settings where the codec has them at every quality). "high" is the
// format's row itself (video_args, or the GIF's full palette with error
// diffusion).
EncodeRecipe encode_recipe(const OutputFormat& format, Quality quality, bool grain, bool alpha = false);

// The recipe of a target's encode number `attempt` (0 to 2), each smaller
// than the one before: VP9 at a constrained quality whose bit rate is at
// most bits_per_second; other formats the qualities high, standard, small
// in turn.
EncodeRecipe limited_recipe(const OutputFormat& format, int attempt, double bits_per_second,
                            bool grain, bool alpha = false);

// Whether the format's pixels need an even width and height (4:2:0 and
// 4:2:2 chroma).
bool needs_even_size(const OutputFormat& format);

// The format of a name, or null.
const OutputFormat* find_output_format(std::string_view name);

// The default format, "mp4".
const OutputFormat& default_output_format();

// Lossless FFV1 frames in BGR, BGRA for a source with alpha (Matroska,
// ".mkv", no audio): not one of the
// formats users are offered, and no request names it; quivermark-render
// writes it with --format ffv1, so that rendered frames can be compared
// exactly with the same effect run elsewhere.
const OutputFormat& lossless_output_format();

// The format whose extension the file name ends with (any case); the
// default when none does.
const OutputFormat& format_of_file(std::string_view file_name);

}  // namespace qm

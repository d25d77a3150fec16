#include "video/output_formats.h"

#include <algorithm>

#include "system/files.h"

namespace qm {
namespace {

const OutputFormat FORMATS[] = {
    {"mp4", ".mp4", "application/octet-stream", "MP4 video",
     {"-c:v", "libx264", "-preset", "fast", "-crf", "18", "-pix_fmt", "yuv420p", "-movflags",
      "+faststart"},
     true,
     {"-c:a", "aac", "-b:a", "192k", "-movflags", "+faststart"},
     false,
     ColourForm::yuv},
    {"gif", ".gif", "image/gif", "Animated GIF", {}, false, {}, true, ColourForm::shown_rgb},
    {"webm", ".webm", "video/webm", "WebM video",
     {"-c:v", "libvpx-vp9", "-crf", "31", "-b:v", "0", "-pix_fmt", "yuv420p", "-row-mt", "1",
      "-deadline", "good", "-cpu-used", "4"},
     true,
     {"-c:a", "libopus", "-b:a", "128k"},
     false,
     ColourForm::yuv,
     // libvpx writes the alpha as a side stream that players using libvpx
     // show; alternate reference frames would drop it.
     {"-c:v", "libvpx-vp9", "-crf", "31", "-b:v", "0", "-pix_fmt", "yuva420p", "-auto-alt-ref", "0",
      "-row-mt", "1", "-deadline", "good", "-cpu-used", "4"}},
    {"mov", ".mov", "video/quicktime", "ProRes (MOV)",
     {"-c:v", "prores_ks", "-profile:v", "3", "-pix_fmt", "yuv422p10le", "-vendor", "apl0"},
     true,
     {"-c:a", "pcm_s16le"},
     false,
     ColourForm::yuv_limited,
     // ProRes 4444 with its alpha plane.
     {"-c:v", "prores_ks", "-profile:v", "4444", "-pix_fmt", "yuva444p10le", "-vendor", "apl0"}},
    {"apng", ".apng", "image/apng", "Animated PNG",
     {"-c:v", "apng", "-pix_fmt", "rgb24", "-plays", "0", "-f", "apng"},
     false,
     {},
     false,
     ColourForm::shown_rgb,
     {"-c:v", "apng", "-pix_fmt", "rgba", "-plays", "0", "-f", "apng"}},
    {"png", ".zip", "application/zip", "PNG sequence",
     {"-c:v", "png", "-pix_fmt", "rgb24"},
     false,
     {},
     false,
     ColourForm::shown_rgb,
     {"-c:v", "png", "-pix_fmt", "rgba"},
     true},
    {"webp", ".webp", "image/webp", "Animated WebP",
     {"-c:v", "libwebp_anim", "-quality", "90", "-loop", "0", "-pix_fmt", "yuv420p"},
     false,
     {},
     false,
     ColourForm::shown_rgb,
     {"-c:v", "libwebp_anim", "-quality", "90", "-loop", "0", "-pix_fmt", "yuva420p"}},
};

const OutputFormat LOSSLESS{
    "ffv1", ".mkv", "video/x-matroska", "Lossless FFV1 (MKV)", {"-c:v", "ffv1", "-pix_fmt", "bgr0"},
    false,  {},     false,  ColourForm::frames, {"-c:v", "ffv1", "-pix_fmt", "bgra"}};

// The lower qualities, chosen by measurement on 2 s of a 1080p test pattern
// rendered at the default settings, without and with medium grain (0.15);
// SSIM over Y, U and V at full chroma against the chain's lossless frames
// (bench/export_quality.sh makes the table):
//
//   format  quality   clean: size  SSIM      grain: size  SSIM
//   mp4     high      2.43 MB  0.976         23.0 MB  0.804   CRF 18
//           standard  1.35 MB  0.974         11.5 MB  0.776   CRF 23 / grain tune, CRF 27
//           small     0.64 MB  0.970          5.0 MB  0.740   CRF 28 / grain tune, CRF 32
//   webm    high      1.70 MB  0.987         13.9 MB  0.868   CRF 31
//           standard  1.08 MB  0.985          9.0 MB  0.845   CRF 37
//           small     0.61 MB  0.982          5.3 MB  0.813   CRF 43
//   mov     high      27.6 MB  0.977         57.0 MB  0.831   ProRes 422 HQ
//           standard  20.5 MB  0.976         38.0 MB  0.818   ProRes 422
//           small     15.8 MB  0.975         27.2 MB  0.804   ProRes 422 LT
//   gif     high      0.78 MB  0.976         7.07 MB  0.895   256 colours, error diffusion
//   (480 x   standard  0.70 MB  0.975         5.59 MB  0.887   128 colours, error diffusion
//    270)   small     0.49 MB  0.973         4.36 MB  0.875   64 colours, no dither
//
// An ordered (Bayer) dither made GIFs of the same size as no dither with
// a lower SSIM. Animated PNG keeps every colour at "high" and takes the
// GIF's palettes below (all 256 colours at "standard").
//
// x264's grain tuning keeps as much of the noise or more per byte (at equal
// size 0.003 to 0.005 SSIM more from 7 to 20 MB, about the same at 5 MB,
// with static as with grain), so the lower qualities use it when the overlay
// is on; at equal CRF it makes larger files, hence the higher CRFs. "high"
// stays CRF 18 without tuning. Animated PNG at 480 px: 2.0 / 0.69 / 0.40 MB
// clean, 15.9 / 6.1 / 3.6 MB with grain (its SSIM is not comparable: ffmpeg
// pairs its frames by rounded times).
struct QualityRow {
    const char* format;
    Quality quality;
    bool grain;  // the row for the noise overlay; else for either
    std::vector<std::string> video_args;
    const char* palette_gen = "";
    const char* palette_use = "";
    std::vector<std::string> palette_output_args = {};
};

const std::vector<std::string> GIF_OUTPUT = {"-loop", "0", "-f", "gif"};
const std::vector<std::string> APNG_OUTPUT = {"-plays", "0", "-f", "apng"};

const QualityRow QUALITY_ROWS[] = {
    {"mp4", Quality::standard, true,
     {"-c:v", "libx264", "-preset", "fast", "-tune", "grain", "-crf", "27", "-pix_fmt", "yuv420p",
      "-movflags", "+faststart"}},
    {"mp4", Quality::small, true,
     {"-c:v", "libx264", "-preset", "fast", "-tune", "grain", "-crf", "32", "-pix_fmt", "yuv420p",
      "-movflags", "+faststart"}},
    {"mp4", Quality::standard, false,
     {"-c:v", "libx264", "-preset", "fast", "-crf", "23", "-pix_fmt", "yuv420p", "-movflags",
      "+faststart"}},
    {"mp4", Quality::small, false,
     {"-c:v", "libx264", "-preset", "fast", "-crf", "28", "-pix_fmt", "yuv420p", "-movflags",
      "+faststart"}},
    {"webm", Quality::standard, false,
     {"-c:v", "libvpx-vp9", "-crf", "37", "-b:v", "0", "-pix_fmt", "yuv420p", "-row-mt", "1",
      "-deadline", "good", "-cpu-used", "4"}},
    {"webm", Quality::small, false,
     {"-c:v", "libvpx-vp9", "-crf", "43", "-b:v", "0", "-pix_fmt", "yuv420p", "-row-mt", "1",
      "-deadline", "good", "-cpu-used", "4"}},
    {"mov", Quality::standard, false,
     {"-c:v", "prores_ks", "-profile:v", "2", "-pix_fmt", "yuv422p10le", "-vendor", "apl0"}},
    {"mov", Quality::small, false,
     {"-c:v", "prores_ks", "-profile:v", "1", "-pix_fmt", "yuv422p10le", "-vendor", "apl0"}},
    {"gif", Quality::high, false, {}, "palettegen=stats_mode=full", "paletteuse=dither=sierra2_4a",
     GIF_OUTPUT},
    {"gif", Quality::standard, false, {}, "palettegen=max_colors=128:stats_mode=full",
     "paletteuse=dither=sierra2_4a", GIF_OUTPUT},
    {"gif", Quality::small, false, {}, "palettegen=max_colors=64:stats_mode=full",
     "paletteuse=dither=none", GIF_OUTPUT},
    // Animated PNG keeps every colour at "high"; below, a palette as a GIF's.
    {"apng", Quality::standard, false, {}, "palettegen=stats_mode=full",
     "paletteuse=dither=sierra2_4a", APNG_OUTPUT},
    {"apng", Quality::small, false, {}, "palettegen=max_colors=64:stats_mode=full",
     "paletteuse=dither=none", APNG_OUTPUT},
};

}  // namespace

namespace {

// The row's arguments for frames with alpha: the pixel format and profile
// of the format's alpha arguments, and the options only they have (VP9's
// "-auto-alt-ref 0").
std::vector<std::string> with_alpha(std::vector<std::string> args, const std::vector<std::string>& alpha) {
    for (std::size_t i = 0; i + 1 < alpha.size(); i += 2) {
        if (!alpha[i].starts_with("-")) continue;
        auto at = std::find(args.begin(), args.end(), alpha[i]);
        if (at != args.end() && at + 1 != args.end()) {
            if (alpha[i] == "-pix_fmt" || alpha[i] == "-profile:v") *(at + 1) = alpha[i + 1];
        } else {
            args.insert(args.end(), {alpha[i], alpha[i + 1]});
        }
    }
    return args;
}

}  // namespace

EncodeRecipe encode_recipe(const OutputFormat& format, Quality quality, bool grain, bool alpha) {
    const QualityRow* found = nullptr;
    for (const QualityRow& row : QUALITY_ROWS) {
        if (std::string_view(row.format) != format.name || row.quality != quality) continue;
        if (row.grain && !grain) continue;
        found = &row;
        break;
    }
    EncodeRecipe recipe;
    if (found && *found->palette_gen) {
        recipe.palette_gen = found->palette_gen;
        recipe.palette_use = found->palette_use;
        recipe.palette_output_args = found->palette_output_args;
        return recipe;
    }
    recipe.video_args = found ? found->video_args : format.video_args;
    if (alpha && !format.alpha_video_args.empty())
        recipe.video_args = found ? with_alpha(recipe.video_args, format.alpha_video_args) : format.alpha_video_args;
    return recipe;
}

EncodeRecipe limited_recipe(const OutputFormat& format, int attempt, double bits_per_second,
                            bool grain, bool alpha) {
    attempt = std::clamp(attempt, 0, 2);
    if (std::string_view(format.name) == "webm") {
        const long long kbps = std::max(8LL, static_cast<long long>(bits_per_second / 1000.0));
        EncodeRecipe recipe;
        recipe.video_args = {"-c:v", "libvpx-vp9", "-crf", std::to_string(31 + 6 * attempt),
                             "-b:v", std::to_string(kbps) + "k", "-pix_fmt", "yuv420p",
                             "-row-mt", "1", "-deadline", "good", "-cpu-used", "4"};
        if (alpha) recipe.video_args = with_alpha(recipe.video_args, format.alpha_video_args);
        return recipe;
    }
    constexpr Quality ladder[] = {Quality::high, Quality::standard, Quality::small};
    return encode_recipe(format, ladder[attempt], grain, alpha);
}

bool needs_even_size(const OutputFormat& format) {
    return format.colour == ColourForm::yuv || format.colour == ColourForm::yuv_limited;
}

std::span<const OutputFormat> output_formats() { return FORMATS; }

// Matching is exact and case-sensitive: "MP4" gives null, and so does "ffv1", which is outside the
// table.
const OutputFormat* find_output_format(std::string_view name) {
    for (const OutputFormat& format : FORMATS)
        if (name == format.name) return &format;
    return nullptr;
}

const OutputFormat& default_output_format() { return FORMATS[0]; }

const OutputFormat& lossless_output_format() { return LOSSLESS; }

// "clip.mkv" gives the mp4 row, as LOSSLESS is not searched.
const OutputFormat& format_of_file(std::string_view file_name) {
    for (const OutputFormat& format : FORMATS)
        if (has_extension(file_name, format.extension)) return format;
    return FORMATS[0];
}

}  // namespace qm

#include "video/output_formats.h"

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

}  // namespace

std::span<const OutputFormat> output_formats() { return FORMATS; }

const OutputFormat* find_output_format(std::string_view name) {
    for (const OutputFormat& format : FORMATS)
        if (name == format.name) return &format;
    return nullptr;
}

const OutputFormat& default_output_format() { return FORMATS[0]; }

const OutputFormat& lossless_output_format() { return LOSSLESS; }

const OutputFormat& format_of_file(std::string_view file_name) {
    for (const OutputFormat& format : FORMATS)
        if (has_extension(file_name, format.extension)) return format;
    return FORMATS[0];
}

}  // namespace qm

#include "video/colour.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string_view>

#include <opencv2/imgproc.hpp>

extern "C" {
#include <libavutil/imgutils.h>
#include <libavutil/opt.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

#include "video/media_source.h"
#include "video/video_packets.h"

namespace qm {
namespace {

// The YUV matrices a player decodes with, by their H.273 code, with their
// name in ffmpeg's scale filter and their luma weights of red and blue. A
// clip that names none of them (or none at all) is decoded as BT.601, as
// ffmpeg and OpenCV decode it.
struct Matrix {
    int code;
    const char* scale_name;
    double kr;
    double kb;
};

constexpr Matrix BT601{6, "bt601", 0.299, 0.114};
constexpr std::array<Matrix, 7> MATRICES{{
    {1, "bt709", 0.2126, 0.0722},
    {4, "fcc", 0.30, 0.11},
    {5, "bt601", 0.299, 0.114},  // BT.470 B/G: the BT.601 matrix
    BT601,
    {7, "smpte240m", 0.212, 0.087},
    {9, "bt2020", 0.2627, 0.0593},
    {10, "bt2020", 0.2627, 0.0593},  // constant luminance, decoded as the other
}};

const Matrix& decoding_matrix(const SourceColour& source) {
    for (const Matrix& m : MATRICES)
        if (m.code == source.matrix) return m;
    return BT601;
}

const char* range_name(bool full) { return full ? "pc" : "tv"; }

// Whether a player that honours the description shows the render otherwise
// than OpenCV's frames: a matrix other than BT.601, or values in a range
// that OpenCV's decode did not take them in.
bool shown_otherwise(const SourceColour& source) {
    if (!source.tagged() || source.rgb) return false;
    const Matrix& m = decoding_matrix(source);
    return m.kr != BT601.kr || m.kb != BT601.kb || source.full_range != source.decoded_full_range;
}

// R, G, B, 1 (0 to 255) to Y, Cb, Cr, 1 in 8-bit code values.
cv::Matx44d rgb_to_yuv(const Matrix& m, bool full_range) {
    const double kg = 1.0 - m.kr - m.kb;
    const double y_scale = full_range ? 1.0 : 219.0 / 255.0;
    const double c_scale = full_range ? 1.0 : 224.0 / 255.0;
    const double y_offset = full_range ? 0.0 : 16.0;
    const double cb = c_scale / (2.0 * (1.0 - m.kb));
    const double cr = c_scale / (2.0 * (1.0 - m.kr));
    return {y_scale * m.kr,  y_scale * kg, y_scale * m.kb,  y_offset,
            -cb * m.kr,      -cb * kg,     cb * (1 - m.kb), 128.0,
            cr * (1 - m.kr), -cr * kg,     -cr * m.kb,      128.0,
            0,               0,            0,               1};
}

// The levels OpenCV's decode lost, as R, G, B to add back.
cv::Vec3d lost_levels_rgb(const SourceColour& source) {
    return {-source.decode_error[2], -source.decode_error[1], -source.decode_error[0]};
}

// ---------------------------------------------------------------------------
// OpenCV's decode, measured

// The "yuvj" formats: full-range YUV, which libswscale converts as the
// same layout without the j and full range.
AVPixelFormat without_j(int format) {
    switch (format) {
        case AV_PIX_FMT_YUVJ420P: return AV_PIX_FMT_YUV420P;
        case AV_PIX_FMT_YUVJ422P: return AV_PIX_FMT_YUV422P;
        case AV_PIX_FMT_YUVJ444P: return AV_PIX_FMT_YUV444P;
        case AV_PIX_FMT_YUVJ440P: return AV_PIX_FMT_YUV440P;
        case AV_PIX_FMT_YUVJ411P: return AV_PIX_FMT_YUV411P;
        default: return AV_PIX_FMT_NONE;
    }
}

bool is_yuvj(int format) { return without_j(format) != AV_PIX_FMT_NONE; }

// Converts flat colours of known values in the pixel format to BGR24 the way
// OpenCV 4.6 converts every decoded picture (libswscale, the same size,
// SWS_BICUBIC, no colour details: BT.601, full range only for "yuvj"), and
// gives the mean difference from the exact conversion. Colours that the
// exact conversion puts near or beyond the ends of 0..255 are left out.
cv::Vec3d measure_decode_error(AVPixelFormat format) {
    const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get(format);
    if (!desc || desc->nb_components < 3 || (desc->flags & (AV_PIX_FMT_FLAG_RGB |
                                                            AV_PIX_FMT_FLAG_PAL |
                                                            AV_PIX_FMT_FLAG_HWACCEL |
                                                            AV_PIX_FMT_FLAG_BITSTREAM)))
        return {0, 0, 0};
    const int depth = desc->comp[0].depth;
    if (depth < 8 || depth > 16) return {0, 0, 0};
    const bool full = is_yuvj(format);
    const cv::Matx44d to_rgb = rgb_to_yuv(BT601, full).inv();

    struct Colour {
        int y, u, v;
        cv::Vec3d bgr;
    };
    std::vector<Colour> colours;
    // Steps prime to each other and to the converters' fixed-point scales,
    // so that the fractions the conversion drops spread evenly.
    for (int y = 24; y <= 232; y += 13)
        for (int u = 64; u <= 192; u += 9)
            for (int v = 64; v <= 192; v += 9) {
                const cv::Vec4d rgb = to_rgb * cv::Vec4d(y, u, v, 1);
                if (std::min({rgb[0], rgb[1], rgb[2]}) < 2 || std::max({rgb[0], rgb[1], rgb[2]}) > 253)
                    continue;
                colours.push_back({y, u, v, {rgb[2], rgb[1], rgb[0]}});
            }

    constexpr int BLOCK = 16, PER_ROW = 16, WIDTH = BLOCK * PER_ROW;
    const int height = BLOCK * static_cast<int>((colours.size() + PER_ROW - 1) / PER_ROW);
    // Zeroed: av_write_image_line2 adds its bits to what is there.
    uint8_t* data[4] = {};
    int linesize[4] = {};
    const int size = av_image_alloc(data, linesize, WIDTH, height, format, 32);
    if (size < 0) return {0, 0, 0};
    const std::unique_ptr<uint8_t, void (*)(uint8_t*)> buffer(data[0], [](uint8_t* p) { av_free(p); });
    std::memset(data[0], 0, static_cast<std::size_t>(size));

    const int shift = depth - 8;
    const uint16_t opaque = static_cast<uint16_t>((1 << depth) - 1);
    for (std::size_t i = 0; i < colours.size(); ++i) {
        const int x0 = BLOCK * static_cast<int>(i % PER_ROW);
        const int y0 = BLOCK * static_cast<int>(i / PER_ROW);
        const int values[4] = {colours[i].y << shift, colours[i].u << shift, colours[i].v << shift,
                               opaque};
        for (int c = 0; c < desc->nb_components; ++c) {
            const bool chroma = c == 1 || c == 2;
            const int cx = chroma ? x0 >> desc->log2_chroma_w : x0;
            const int cw = chroma ? BLOCK >> desc->log2_chroma_w : BLOCK;
            const std::vector<uint16_t> line(static_cast<std::size_t>(cw),
                                             static_cast<uint16_t>(values[c]));
            for (int row = 0; row < BLOCK; ++row) {
                const int cy = chroma ? (y0 + row) >> desc->log2_chroma_h : y0 + row;
                av_write_image_line2(line.data(), data, linesize, desc, cx, cy, c, cw,
                                     2);
            }
        }
    }

    // A "yuvj" format is given as libswscale takes it anyway (the layout
    // without the j, in full range), which spares its warning about them.
    std::unique_ptr<SwsContext, void (*)(SwsContext*)> sws(sws_alloc_context(), sws_freeContext);
    if (!sws) return {0, 0, 0};
    av_opt_set_int(sws.get(), "srcw", WIDTH, 0);
    av_opt_set_int(sws.get(), "srch", height, 0);
    av_opt_set_int(sws.get(), "src_format", full ? without_j(format) : format, 0);
    av_opt_set_int(sws.get(), "src_range", full ? 1 : 0, 0);
    av_opt_set_int(sws.get(), "dstw", WIDTH, 0);
    av_opt_set_int(sws.get(), "dsth", height, 0);
    av_opt_set_int(sws.get(), "dst_format", AV_PIX_FMT_BGR24, 0);
    av_opt_set_int(sws.get(), "sws_flags", SWS_BICUBIC, 0);
    if (sws_init_context(sws.get(), nullptr, nullptr) < 0) return {0, 0, 0};
    cv::Mat bgr(height, WIDTH, CV_8UC3);
    uint8_t* out[4] = {bgr.data, nullptr, nullptr, nullptr};
    const int out_step[4] = {static_cast<int>(bgr.step), 0, 0, 0};
    sws_scale(sws.get(), data, linesize, 0, height, out, out_step);

    cv::Vec3d sum{0, 0, 0};
    for (std::size_t i = 0; i < colours.size(); ++i) {
        const cv::Vec3b got = bgr.at<cv::Vec3b>(BLOCK * static_cast<int>(i / PER_ROW) + BLOCK / 2,
                                                BLOCK * static_cast<int>(i % PER_ROW) + BLOCK / 2);
        for (int c = 0; c < 3; ++c) sum[c] += got[c] - colours[i].bgr[c];
    }
    return colours.empty() ? cv::Vec3d{0, 0, 0} : sum / static_cast<double>(colours.size());
}

// Measured once per pixel format.
cv::Vec3d decode_error(AVPixelFormat format) {
    static std::mutex mutex;
    static std::map<int, cv::Vec3d> known;
    std::lock_guard lock(mutex);
    auto it = known.find(format);
    if (it == known.end()) it = known.emplace(format, measure_decode_error(format)).first;
    return it->second;
}

// A code that names something: not unspecified, not reserved, known to
// libavutil.
int stated(int code, const char* name) {
    if (code == COLOUR_UNSPECIFIED || !name || std::string_view(name) == "reserved")
        return COLOUR_UNSPECIFIED;
    return code;
}

// The number a field of one of libavutil's colour enumerations holds, and
// its name there. A container may put any number in it (a MOV colour atom
// holds 16 bits), which the field's type cannot take: it is read as the
// integer it is stored as, and named only within the enumeration.
template <class Enum>
int field_code(const Enum& field) {
    static_assert(sizeof(Enum) == sizeof(int));
    int code = 0;
    std::memcpy(&code, &field, sizeof code);
    return code;
}

template <class Enum>
int stated_field(const Enum& field, int count, const char* (*name_of)(Enum)) {
    const int code = field_code(field);
    if (code < 0 || code >= count) return COLOUR_UNSPECIFIED;
    return stated(code, name_of(static_cast<Enum>(code)));
}

// ---------------------------------------------------------------------------
// The encoder's side

std::string number(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%.6g", value);
    return text;
}

// YUV values in `values_range` that were made from the chain's frames in
// `first_range` (where OpenCV's lost levels show), with those levels added
// back in 12 bits of the chroma layout `layout12`, and moved into the
// output's range if they are not in it yet. For an output of `output_depth`
// bits the values are then cut to that depth, rounded; with output_depth 0
// they stay 12-bit.
std::string lost_levels_filter(const SourceColour& source, const std::string& layout12,
                               bool first_range, bool values_range, bool full_output,
                               int output_depth) {
    // The lost levels in 12-bit code values of the first range (16 times the
    // 8-bit ones, as libswscale widens them).
    const cv::Matx44d to_yuv = rgb_to_yuv(BT601, first_range);
    const cv::Vec3d lost = lost_levels_rgb(source);
    double add[3];
    for (int row = 0; row < 3; ++row)
        add[row] = 16.0 * (to_yuv(row, 0) * lost[0] + to_yuv(row, 1) * lost[1] + to_yuv(row, 2) * lost[2]);

    // Each value v, in 12 bits: (v + add) * scale + offset, rounded, plus
    // half a step of the output depth, which the cut below truncates away.
    double y_scale = 1, y_offset = 0, c_scale = 1;
    if (values_range != full_output) {
        y_scale = full_output ? 255.0 / 219.0 : 219.0 / 255.0;
        y_offset = full_output ? -256.0 * y_scale : 256.0;
        c_scale = full_output ? 255.0 / 224.0 : 224.0 / 255.0;
    }
    const double half_step = output_depth > 0 ? (1 << (12 - output_depth)) / 2.0 : 0.0;
    auto term = [](double scale, double add_levels, double offset) {
        std::string text = "(val+" + number(add_levels) + ")";
        if (scale != 1) text += "*" + number(scale);
        return text + "+" + number(offset);
    };
    const std::string y = term(y_scale, add[0], y_offset + half_step + 0.5);
    const std::string u = term(c_scale, add[1] - 2048, 2048 + half_step + 0.5);
    const std::string v = term(c_scale, add[2] - 2048, 2048 + half_step + 0.5);

    std::string filter = "format=" + layout12 + ",lutyuv=y=" + y + ":u=" + u + ":v=" + v;
    if (output_depth > 0)
        filter += std::string(",scale=in_range=") + range_name(full_output) +
                  ":out_range=" + range_name(full_output) + ":sws_dither=none";
    return filter;
}

// The chain's frames back to the source's YUV values, for the encoder: the
// decode undone (BT.601 in the range OpenCV decoded in, or straight into the
// output's range when that is the source's own), then the lost levels added
// back as above.
std::string source_yuv_filter(const SourceColour& source, const std::string& layout12,
                              bool full_output, int output_depth) {
    const bool own_range = source.decoded_full_range == source.full_range;
    const bool first_range = own_range ? full_output : source.decoded_full_range;
    // The range the values stand in after the first step.
    const bool values_range = own_range ? first_range : source.full_range;
    return std::string("scale=out_color_matrix=bt601:out_range=") + range_name(first_range) + "," +
           lost_levels_filter(source, layout12, first_range, values_range, full_output, output_depth);
}

// The 12-bit planar YUV format with the chroma layout of the format's
// "-pix_fmt", and that format's bit depth.
struct Layout {
    std::string layout12 = "yuv444p12le";
    int depth = 8;
};

Layout output_layout(const OutputFormat& format) {
    Layout out;
    const auto& args = format.video_args;
    for (std::size_t i = 0; i + 1 < args.size(); ++i) {
        if (args[i] != "-pix_fmt") continue;
        const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get(av_get_pix_fmt(args[i + 1].c_str()));
        if (!desc) break;
        out.depth = desc->comp[0].depth;
        if (desc->log2_chroma_w == 1 && desc->log2_chroma_h == 1) out.layout12 = "yuv420p12le";
        else if (desc->log2_chroma_w == 1 && desc->log2_chroma_h == 0) out.layout12 = "yuv422p12le";
    }
    return out;
}

// The source's description for YUV in the given range: a filter that labels
// the frames so and the encoder's options that write it into the file.
struct Labels {
    std::string filter;
    std::vector<std::string> options;
};

Labels labels(const SourceColour& source, bool full_range) {
    // An RGB clip's frames are encoded with the BT.601 matrix.
    const int matrix = source.rgb ? BT601.code : source.matrix;
    Labels out;
    out.filter = std::string("setparams=range=") + range_name(full_range);
    auto add = [&](const char* filter_name, const char* option, int value) {
        if (value == COLOUR_UNSPECIFIED) return;
        out.filter += std::string(":") + filter_name + "=" + std::to_string(value);
        out.options.insert(out.options.end(), {option, std::to_string(value)});
    };
    add("colorspace", "-colorspace", matrix);
    add("color_primaries", "-color_primaries", source.primaries);
    add("color_trc", "-color_trc", source.transfer);
    out.options.insert(out.options.end(), {"-color_range", range_name(full_range)});
    return out;
}

}  // namespace

bool SourceColour::tagged() const {
    return matrix != COLOUR_UNSPECIFIED || primaries != COLOUR_UNSPECIFIED ||
           transfer != COLOUR_UNSPECIFIED;
}

bool SourceColour::hdr() const {
    const bool pq_or_hlg = transfer == AVCOL_TRC_SMPTE2084 || transfer == AVCOL_TRC_ARIB_STD_B67;
    const bool bt2020 = primaries == AVCOL_PRI_BT2020 || matrix == AVCOL_SPC_BT2020_NCL ||
                        matrix == AVCOL_SPC_BT2020_CL || transfer == AVCOL_TRC_BT2020_10 ||
                        transfer == AVCOL_TRC_BT2020_12;
    return pq_or_hlg || bt2020;
}

SourceColour probe_colour(const std::string& path) { return probe_colour(MediaSource::file(path)); }

SourceColour probe_colour(const MediaSource& source) {
    SourceColour colour;
    const std::optional<VideoPackets> packets = VideoPackets::open(source);
    if (!packets) return colour;
    const AVCodecParameters& p = packets->parameters();
    const auto format = static_cast<AVPixelFormat>(p.format);
    if (const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get(format)) {
        colour.bit_depth = desc->comp[0].depth;
        colour.rgb = (desc->flags & AV_PIX_FMT_FLAG_RGB) != 0;
    }
    colour.primaries = stated_field(p.color_primaries, AVCOL_PRI_NB, av_color_primaries_name);
    colour.transfer = stated_field(p.color_trc, AVCOL_TRC_NB, av_color_transfer_name);
    // RGB pictures have no matrix; a YUV clip labelled RGB states none.
    const int matrix = stated_field(p.color_space, AVCOL_SPC_NB, av_color_space_name);
    if (!colour.rgb && matrix != AVCOL_SPC_RGB) colour.matrix = matrix;
    if (!colour.rgb) {
        colour.decoded_full_range = is_yuvj(format);
        colour.full_range = colour.decoded_full_range || field_code(p.color_range) == AVCOL_RANGE_JPEG;
        colour.decode_error = decode_error(format);
    }
    return colour;
}

std::optional<std::string> colour_warning(const SourceColour& source) {
    const bool deep = source.bit_depth > 8;
    if (!deep && !source.hdr()) return std::nullopt;
    std::string what = deep ? std::to_string(source.bit_depth) + "-bit" : "";
    if (source.hdr()) what += deep ? " HDR" : "HDR";
    return "This clip is " + what + "; Quivermark works in 8-bit SDR, so its colours will change";
}

ColourConversion colour_conversion(const SourceColour& source, const OutputFormat& format) {
    if (!source.tagged()) return {};
    switch (format.colour) {
        case ColourForm::frames:
            return {};
        case ColourForm::shown_rgb:
            if (!shown_otherwise(source)) return {};
            return {source_yuv_filter(source, "yuv444p12le", source.full_range, 0) +
                        ",scale=in_color_matrix=" + decoding_matrix(source).scale_name +
                        ":in_range=" + range_name(source.full_range),
                    {}};
        case ColourForm::yuv:
        case ColourForm::yuv_limited: {
            const bool full_output = format.colour == ColourForm::yuv && source.full_range;
            const Layout layout = output_layout(format);
            Labels out = labels(source, full_output);
            return {(source.rgb ? std::string("scale=out_color_matrix=bt601:out_range=tv")
                                : source_yuv_filter(source, layout.layout12, full_output,
                                                    layout.depth)) +
                        "," + out.filter,
                    std::move(out.options)};
        }
    }
    return {};
}

std::vector<std::string> ColourConversion::args() const {
    std::vector<std::string> args;
    if (!filter.empty()) args = {"-vf", filter};
    args.insert(args.end(), labels.begin(), labels.end());
    return args;
}

std::vector<std::string> colour_args(const SourceColour& source, const OutputFormat& format) {
    return colour_conversion(source, format).args();
}

std::vector<std::string> intermediate_colour_args(const SourceColour& source) {
    if (!source.tagged()) return {};
    // OpenCV wrote 8-bit 4:2:0 BT.601 in limited range: the source's own
    // values when it decoded them in limited range, else those values in
    // limited range; less the levels its decode lost, added back here.
    const bool full_range = source.decoded_full_range ? false : source.full_range;
    const Labels out = labels(source, full_range);
    std::vector<std::string> args = {
        "-vf", (source.rgb ? std::string()
                           : lost_levels_filter(source, "yuv420p12le", false, full_range,
                                                full_range, 8) + ",") + out.filter};
    args.insert(args.end(), out.options.begin(), out.options.end());
    return args;
}

ShownColours::ShownColours(const SourceColour& source) {
    if (!shown_otherwise(source)) return;
    const cv::Vec3d lost = lost_levels_rgb(source);
    const cv::Matx44d add_lost(1, 0, 0, lost[0], 0, 1, 0, lost[1], 0, 0, 1, lost[2], 0, 0, 0, 1);
    const cv::Matx44d shown = rgb_to_yuv(decoding_matrix(source), source.full_range).inv() *
                              rgb_to_yuv(BT601, source.decoded_full_range) * add_lost;
    // The same on B, G, R: rows and columns 0 and 2 swapped.
    const int order[4] = {2, 1, 0, 3};
    for (int row = 0; row < 3; ++row)
        for (int col = 0; col < 4; ++col)
            transform_(row, col) = static_cast<float>(shown(order[row], order[col]));
    changes_ = true;
}

cv::Mat ShownColours::operator()(const cv::Mat& bgr) const {
    if (!changes_) return bgr;
    cv::Mat shown;
    if (bgr.channels() == 4) {
        // The colour as shown, the alpha as it is.
        cv::Mat colour, alpha;
        cv::cvtColor(bgr, colour, cv::COLOR_BGRA2BGR);
        cv::extractChannel(bgr, alpha, 3);
        cv::transform(colour, colour, transform_);
        cv::cvtColor(colour, shown, cv::COLOR_BGR2BGRA);
        cv::insertChannel(alpha, shown, 3);
        return shown;
    }
    cv::transform(bgr, shown, transform_);
    return shown;
}

}  // namespace qm

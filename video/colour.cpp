#include "video/colour.h"

#include <array>
#include <string_view>

extern "C" {
#include <libavutil/pixdesc.h>
}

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
    return decoding_matrix(source).kr != BT601.kr || decoding_matrix(source).kb != BT601.kb ||
           source.full_range != source.decoded_full_range;
}

// R, G, B, 1 (0 to 255) to Y, Cb, Cr, 1 in 8-bit code values.
cv::Matx44d rgb_to_yuv(const Matrix& m, bool full_range) {
    const double kg = 1.0 - m.kr - m.kb;
    const double y_scale = full_range ? 1.0 : 219.0 / 255.0;
    const double c_scale = full_range ? 1.0 : 224.0 / 255.0;
    const double y_offset = full_range ? 0.0 : 16.0;
    const double cb = c_scale / (2.0 * (1.0 - m.kb));
    const double cr = c_scale / (2.0 * (1.0 - m.kr));
    return {y_scale * m.kr,  y_scale * kg,  y_scale * m.kb,  y_offset,
            -cb * m.kr,      -cb * kg,      cb * (1 - m.kb), 128.0,
            cr * (1 - m.kr), -cr * kg,      -cr * m.kb,      128.0,
            0,               0,             0,               1};
}

// The frames' colours turned back into YUV values: OpenCV's decode undone
// (BT.601 in the range it decoded), giving the source's own values, then,
// when the format needs another range than the source's, a range
// conversion of those values. Always a first filter on the raw BGR input.
std::string to_source_yuv(const SourceColour& source, bool full_output) {
    const std::string undo = "scale=out_color_matrix=bt601:out_range=";
    if (source.decoded_full_range == source.full_range)
        return undo + range_name(full_output);  // the range conversion folds in
    if (full_output == source.full_range) return undo + range_name(source.decoded_full_range);
    return undo + range_name(source.decoded_full_range) +
           ",format=yuv444p,scale=in_range=" + range_name(source.full_range) +
           ":out_range=" + range_name(full_output);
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

bool is_yuvj(int format) {
    switch (format) {
        case AV_PIX_FMT_YUVJ420P:
        case AV_PIX_FMT_YUVJ422P:
        case AV_PIX_FMT_YUVJ444P:
        case AV_PIX_FMT_YUVJ440P:
        case AV_PIX_FMT_YUVJ411P:
            return true;
        default:
            return false;
    }
}

// A code that names something: not unspecified, not reserved, known to
// libavutil.
int stated(int code, const char* name) {
    if (code == COLOUR_UNSPECIFIED || !name || std::string_view(name) == "reserved")
        return COLOUR_UNSPECIFIED;
    return code;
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

SourceColour probe_colour(const std::string& path) {
    SourceColour colour;
    const std::optional<VideoPackets> packets = VideoPackets::open(path);
    if (!packets) return colour;
    const AVCodecParameters& p = packets->parameters();
    if (const AVPixFmtDescriptor* format = av_pix_fmt_desc_get(static_cast<AVPixelFormat>(p.format))) {
        colour.bit_depth = format->comp[0].depth;
        colour.rgb = (format->flags & AV_PIX_FMT_FLAG_RGB) != 0;
    }
    colour.primaries = stated(p.color_primaries, av_color_primaries_name(p.color_primaries));
    colour.transfer = stated(p.color_trc, av_color_transfer_name(p.color_trc));
    // RGB pictures have no matrix; a YUV clip labelled RGB states none.
    if (!colour.rgb && p.color_space != AVCOL_SPC_RGB)
        colour.matrix = stated(p.color_space, av_color_space_name(p.color_space));
    if (!colour.rgb) {
        colour.decoded_full_range = is_yuvj(p.format);
        colour.full_range = colour.decoded_full_range || p.color_range == AVCOL_RANGE_JPEG;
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

std::vector<std::string> colour_args(const SourceColour& source, const OutputFormat& format) {
    if (!source.tagged()) return {};
    switch (format.colour) {
        case ColourForm::frames:
            return {};
        case ColourForm::shown_rgb:
            if (!shown_otherwise(source)) return {};
            return {"-vf", to_source_yuv(source, source.full_range) +
                               ",format=yuv444p,scale=in_color_matrix=" +
                               decoding_matrix(source).scale_name +
                               ":in_range=" + range_name(source.full_range)};
        case ColourForm::yuv:
        case ColourForm::yuv_limited: {
            const bool full_output = format.colour == ColourForm::yuv && source.full_range;
            Labels out = labels(source, full_output);
            std::vector<std::string> args = {"-vf",
                                             to_source_yuv(source, full_output) + "," + out.filter};
            args.insert(args.end(), out.options.begin(), out.options.end());
            return args;
        }
    }
    return {};
}

std::vector<std::string> intermediate_colour_args(const SourceColour& source) {
    if (!source.tagged()) return {};
    // OpenCV wrote BT.601 in limited range: the source's own values when it
    // decoded them in limited range, else those values in limited range.
    const bool full_range = source.decoded_full_range ? false : source.full_range;
    Labels out = labels(source, full_range);
    std::vector<std::string> args = {"-vf", out.filter};
    args.insert(args.end(), out.options.begin(), out.options.end());
    return args;
}

ShownColours::ShownColours(const SourceColour& source) {
    if (!shown_otherwise(source)) return;
    const cv::Matx44d shown = rgb_to_yuv(decoding_matrix(source), source.full_range).inv() *
                              rgb_to_yuv(BT601, source.decoded_full_range);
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
    cv::transform(bgr, shown, transform_);
    return shown;
}

}  // namespace qm

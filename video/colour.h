// A clip's colour description, and how the render keeps it.
//
// OpenCV (4.6) decodes YUV with libswscale and the BT.601 matrix whatever a
// clip's tags say, in full range for the "yuvj" pixel formats and in limited
// range for every other, and its fast code leaves the frames up to about 1.5
// levels darker than the exact conversion. The effect chain works on those
// frames as they are. The encoder undoes exactly that decode (the matrix, the
// range and the levels it lost, worked out in 12 bits), which gives the
// clip's own YUV values again, and labels the result with the clip's own
// matrix, primaries, transfer and range, so that players show the colours of
// the source. The same description tells what the previews and a GIF must
// show: the frames as a player that honours the tags decodes the render.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "video/output_formats.h"

namespace qm {

// Code points of ITU-T H.273, which are also libavutil's AVColor* values and
// what ffmpeg's -colorspace, -color_primaries and -color_trc options take.
inline constexpr int COLOUR_UNSPECIFIED = 2;

class MediaSource;

struct SourceColour {
    int matrix = COLOUR_UNSPECIFIED;     // 1 BT.709, 6 BT.601 (smpte170m), 9 BT.2020...
    int primaries = COLOUR_UNSPECIFIED;  // 1 BT.709, 9 BT.2020...
    int transfer = COLOUR_UNSPECIFIED;   // 1 BT.709, 16 PQ, 18 HLG...
    // The clip's YUV values are full range: tagged so, or a "yuvj" format.
    bool full_range = false;
    // OpenCV's decode took them as full range: only the "yuvj" formats.
    bool decoded_full_range = false;
    // The clip's pictures are RGB: OpenCV's frames are its own pixels, and
    // there is no matrix to undo or to keep.
    bool rgb = false;
    int bit_depth = 8;  // bits per sample of the decoded pictures
    // OpenCV's frames minus the exact BT.601 decode, on average per channel
    // (B, G, R): libswscale's fast conversion drops fractions, by an amount
    // that depends on the pixel format and the processor. Zero for RGB clips.
    cv::Vec3d decode_error{0, 0, 0};

    // Whether the clip states a matrix, primaries or transfer. An untagged
    // clip gives an untagged render, made as it always was.
    bool tagged() const;
    // HDR or wide gamut: PQ or HLG transfer, or BT.2020 primaries or matrix.
    bool hdr() const;

    bool operator==(const SourceColour&) const = default;
};

// The colour description of the first video stream, read with libavformat;
// untagged 8-bit when the file cannot be read as a video.
SourceColour probe_colour(const std::string& path);
SourceColour probe_colour(const MediaSource& source);

// What to tell the user about a clip deeper than the 8-bit SDR frames the
// chain works on: "This clip is 10-bit HDR; Quivermark works in 8-bit SDR, so
// its colours will change" (or "10-bit" alone, or "HDR" alone); nothing for
// 8-bit SDR clips.
std::optional<std::string> colour_warning(const SourceColour& source);

// Encoder options for the chain's frames streamed as raw BGR in a format:
// the filter that turns them into the format's pixels and the labels of the
// result, placed after the format's own video options. None for an untagged
// clip or the lossless frames.
std::vector<std::string> colour_args(const SourceColour& source, const OutputFormat& format);

// colour_args in two parts: the filter graph (libavfilter's text; empty for
// none) and the encoder's options that label the result.
struct ColourConversion {
    std::string filter;
    std::vector<std::string> labels;

    // As encoder options: "-vf" and the filter where there is one, then the
    // labels (colour_args).
    std::vector<std::string> args() const;
};
ColourConversion colour_conversion(const SourceColour& source, const OutputFormat& format);

// Encoder options for a re-encode of the "mp4v" intermediate that OpenCV
// wrote from the chain's frames (BT.601, limited range, unlabelled): the
// filter that adds back the levels OpenCV's decode lost and the labels,
// placed before the output file. None for an untagged clip.
std::vector<std::string> intermediate_colour_args(const SourceColour& source);

// The chain's frames as a player that honours the source's description shows
// the render: OpenCV's decode undone as the encoder undoes it, then the
// source's own matrix and range applied (the primaries and transfer are left
// to the display). Nothing changes for untagged clips, RGB clips and BT.601
// clips that OpenCV decoded in their own range.
class ShownColours {
public:
    ShownColours() = default;  // changes nothing
    explicit ShownColours(const SourceColour& source);

    // The 8-bit BGR image as shown; the image itself when nothing changes.
    cv::Mat operator()(const cv::Mat& bgr) const;

private:
    cv::Matx34f transform_ = cv::Matx34f::eye();  // on B, G, R, 1
    bool changes_ = false;
};

}  // namespace qm

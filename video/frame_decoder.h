// A decoder of a clip's frames on libavcodec that delivers the frames
// OpenCV's capture delivers, and can move ahead to a later frame decoding
// only the frames that later ones refer to.
#pragma once

#include <memory>
#include <string>

#include <opencv2/core.hpp>

#include "video/video_packets.h"

namespace qm {

// In an H.264 stream with reordered frames (B-frames), many frames are
// referred to by no other frame; a decoder moving to a frame far ahead can
// leave them out and reach it in 20 to 40 % less time. Only there does
// `open` offer this decoder: in a stream without them it saves nothing.
//
// The frames are those of cv::VideoCapture: the same libavcodec decoder, and
// the same conversion to BGR (swscale, bicubic, over the coded size, then
// cut to the picture's size). Rotation and other corrections OpenCV may
// apply are not; a caller compares a clip's first frame with OpenCV's
// before trusting it (same_first_frame_as_opencv), or opens the clip with
// open_as_capture, which takes only clips the capture reads as they are.
// The figures OpenCV's capture reports for a clip: CAP_PROP_FPS,
// CAP_PROP_FRAME_WIDTH and _HEIGHT, CAP_PROP_FRAME_COUNT.
struct CaptureFigures {
    double fps = 0;
    int width = 0;
    int height = 0;
    long long frames = 0;
};

class FrameDecoder {
public:
    // Opens the clip's first video stream (attached pictures aside); null
    // when it cannot be opened or is not an H.264 stream with reordered
    // frames.
    static std::unique_ptr<FrameDecoder> open(const std::string& path, int threads);
    static std::unique_ptr<FrameDecoder> open(const MediaSource& source, int threads);
    // Opens a clip whose frames carry alpha (clip_has_alpha); its frames
    // come out in BGRA, straight alpha. Null when the clip has none or
    // cannot be opened. A VP9 stream with alpha is decoded with libvpx, which
    // reads the alpha side stream that FFmpeg's own VP9 decoder drops. Any
    // stream whose frame times step evenly can move to a frame.
    static std::unique_ptr<FrameDecoder> open_alpha(const std::string& path, int threads);
    // Opens the clip's video stream, of any codec, where the capture would
    // give these frames and report figures the container states plainly: it
    // is the container's only video stream, it has no display matrix (the
    // capture turns such pictures), an average frame rate (the capture's
    // rate) and a frame count, or else a length (the capture's count is then
    // the length times the rate, rounded). The figures go into `figures`.
    // Null otherwise, and where the clip cannot be opened.
    static std::unique_ptr<FrameDecoder> open_as_capture(const std::string& path, int threads,
                                                         CaptureFigures& figures);
    ~FrameDecoder();
    FrameDecoder(const FrameDecoder&) = delete;
    FrameDecoder& operator=(const FrameDecoder&) = delete;

    // Positions the decoder so that its next frame is frame `index`, leaving
    // out, before the frame, the frames no other frame refers to. A decoder
    // just opened seeks to the key frame before the frame and decodes on
    // from there; one that has delivered frames decodes on from the frame it
    // delivered last, which must stand before the frame. The clip's frame
    // times must step by one interval from its first frame through `index`
    // (FrameTimes::steady_through), so that the frame's time names it.
    // Returns false where they do not, or decoding fails or delivers frames
    // out of order; the position is then unknown.
    bool move_to(int index, const FrameTimes& times);

    // The next frame, decoded (true) or none left or unreadable (false).
    bool grab();
    // The frame grabbed last, in BGR (BGRA for a decoder of open_alpha).
    bool retrieve(cv::Mat& frame);
    bool read(cv::Mat& frame) { return grab() && retrieve(frame); }

private:
    struct Parts;
    explicit FrameDecoder(std::unique_ptr<Parts> parts);
    static std::unique_ptr<FrameDecoder> open_with(std::unique_ptr<Parts> parts,
                                                   const AVCodec* decoder, int threads);
    std::unique_ptr<Parts> parts_;
};

// Whether the clip's first video stream carries alpha: its pixels have an
// alpha channel (ProRes 4444, QuickTime Animation in ARGB, PNG, FFV1 with
// alpha, animated PNG), or it is VP9 with an alpha side stream (WebM's
// alpha_mode). GIF streams are left to the GIF reader, which looks at their
// transparency itself. False where the file cannot be read.
bool clip_has_alpha(const std::string& path);

// Whether the decoder's first frame of the clip is `first`, byte for byte
// and of the same size; false where it gives none.
bool gives_first_frame(const std::string& path, const cv::Mat& first, int threads);

// The same for OpenCV's first frame of the clip; false where OpenCV gives none.
bool same_first_frame_as_opencv(const std::string& path, int threads);

}  // namespace qm

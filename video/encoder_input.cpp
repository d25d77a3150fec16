#include "video/encoder_input.h"

#include <cstring>
#include <stdexcept>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavfilter/avfilter.h>
#include <libavfilter/buffersink.h>
#include <libavfilter/buffersrc.h>
#include <libavutil/frame.h>
#include <libavutil/imgutils.h>
#include <libavutil/mem.h>
#include <libavutil/pixdesc.h>
}

#include "video/av_error.h"
#include "video/av_pointers.h"
#include "video/bgr_to_yuv420.h"

namespace qm {
namespace {

// The "-pix_fmt" among a format's video options, or none.
AVPixelFormat stated_pixel_format(const OutputFormat& format) {
    const auto& args = format.video_args;
    for (std::size_t i = 0; i + 1 < args.size(); ++i)
        if (args[i] == "-pix_fmt") return av_get_pix_fmt(args[i + 1].c_str());
    return AV_PIX_FMT_NONE;
}

[[noreturn]] void fail(const std::string& what, int code) {
    throw std::runtime_error("the conversion for the encoder failed: " + what + " (" +
                             av_error_text(code) + ")");
}

}  // namespace

EncoderInput encoder_input(const SourceColour& source, const OutputFormat& format, int channels) {
    ColourConversion colour = colour_conversion(source, format);
    EncoderInput input;
    input.frame_format = channels == 4 ? "bgra" : "bgr24";
    input.pixel_format = input.frame_format;
    const AVPixelFormat pixels = stated_pixel_format(format);
    const bool video = format.colour == ColourForm::yuv || format.colour == ColourForm::yuv_limited;
    // Bytes of a 2x2 block, which is what 4:2:0 needs to be compared whole.
    const bool smaller = pixels != AV_PIX_FMT_NONE &&
                         av_image_get_buffer_size(pixels, 2, 2, 1) < channels * 2 * 2;
    if (video && smaller && !format.palette) {
        input.pixel_format = av_get_pix_fmt_name(pixels);
        input.filter = (colour.filter.empty() ? std::string() : colour.filter + ",") + "format=" +
                       input.pixel_format;
        input.encoder_args = std::move(colour.labels);
        return input;
    }
    input.encoder_args = colour.args();
    return input;
}

struct EncoderPixels::Graph {
    struct FreeGraph {
        void operator()(AVFilterGraph* g) const { avfilter_graph_free(&g); }
    };
    struct FreeInOut {
        void operator()(AVFilterInOut* io) const { avfilter_inout_free(&io); }
    };

    std::unique_ptr<AVFilterGraph, FreeGraph> graph{avfilter_graph_alloc()};
    AVFilterContext* source = nullptr;
    AVFilterContext* sink = nullptr;
    AvFramePtr in{av_frame_alloc()};
    AvFramePtr out{av_frame_alloc()};
    AVPixelFormat format = AV_PIX_FMT_NONE;
    AVPixelFormat frame_format = AV_PIX_FMT_BGR24;
    int frame_type = CV_8UC3;
    int width = 0;
    int height = 0;
    long long pts = 0;
};

namespace {

using Graph = EncoderPixels::Graph;

// The filters of the conversion, for frames of one size.
std::unique_ptr<Graph> make_graph(const EncoderInput& input, int width, int height) {
    auto made = std::make_unique<Graph>();
    Graph& g = *made;
    if (!g.graph || !g.in || !g.out) throw std::bad_alloc();
    g.format = av_get_pix_fmt(input.pixel_format.c_str());
    g.frame_format = av_get_pix_fmt(input.frame_format.c_str());
    g.frame_type = g.frame_format == AV_PIX_FMT_BGRA ? CV_8UC4 : CV_8UC3;
    g.width = width;
    g.height = height;
    if (g.format == AV_PIX_FMT_NONE ||
        (g.frame_format != AV_PIX_FMT_BGR24 && g.frame_format != AV_PIX_FMT_BGRA))
        throw std::invalid_argument("no conversion from " + input.frame_format + " to " +
                                    input.pixel_format);
    // Each thread converts frames of its own: the filters run on it alone.
    // That is also ffmpeg's own conversion without its slice threads, which
    // in ffmpeg 5.1 make the chroma rows at the slices' seams differ with
    // their number (by up to 23 levels), that is with the processors.
    g.graph->nb_threads = 1;
    // As ffmpeg's command line sets up every scale filter of its graphs.
    g.graph->scale_sws_opts = av_strdup("flags=bicubic");
    // The raw frames as ffmpeg's rawvideo input describes them.
    const std::string source_args = "video_size=" + std::to_string(width) + "x" +
                                    std::to_string(height) + ":pix_fmt=" +
                                    std::to_string(g.frame_format) + ":time_base=1/25:pixel_aspect=0/1";
    int status = avfilter_graph_create_filter(&g.source, avfilter_get_by_name("buffer"), "in",
                                              source_args.c_str(), nullptr, g.graph.get());
    if (status < 0) fail("the frames' source", status);
    status = avfilter_graph_create_filter(&g.sink, avfilter_get_by_name("buffersink"), "out",
                                          nullptr, nullptr, g.graph.get());
    if (status < 0) fail("the frames' sink", status);

    std::unique_ptr<AVFilterInOut, Graph::FreeInOut> outputs(avfilter_inout_alloc());
    std::unique_ptr<AVFilterInOut, Graph::FreeInOut> inputs(avfilter_inout_alloc());
    if (!outputs || !inputs) throw std::bad_alloc();
    outputs->name = av_strdup("in");
    outputs->filter_ctx = g.source;
    inputs->name = av_strdup("out");
    inputs->filter_ctx = g.sink;
    AVFilterInOut* in_list = inputs.release();
    AVFilterInOut* out_list = outputs.release();
    status = avfilter_graph_parse_ptr(g.graph.get(), input.filter.c_str(), &in_list, &out_list,
                                      nullptr);
    avfilter_inout_free(&in_list);
    avfilter_inout_free(&out_list);
    if (status < 0) fail("the filters " + input.filter, status);
    status = avfilter_graph_config(g.graph.get(), nullptr);
    if (status < 0) fail("the filters " + input.filter, status);
    return made;
}

std::size_t graph_frame_bytes(const Graph& g) {
    return static_cast<std::size_t>(av_image_get_buffer_size(g.format, g.width, g.height, 1));
}

// The frame through the filters, as the pipe carries it.
cv::Mat run_graph(Graph& g, const cv::Mat& frame) {
    if (frame.type() != g.frame_type || frame.cols != g.width || frame.rows != g.height)
        throw std::invalid_argument("a frame of another size or type than the conversion's");
    // The frame is lent to the filters, which keep no reference to it once
    // the first has made its own picture; the buffer's holder keeps the
    // pixels alive as long as they might. At an odd width libswscale reads
    // a pixel past the end of the last row, which ffmpeg's raw input holds
    // as zeros: such frames are copied with zeros after them.
    auto* holder = new cv::Mat(frame);
    int linesize = static_cast<int>(frame.step);
    if (g.width % 2 != 0 || !frame.isContinuous()) {
        const std::size_t row = static_cast<std::size_t>(g.width) * frame.elemSize();
        cv::Mat padded(1, static_cast<int>(row * g.height + AV_INPUT_BUFFER_PADDING_SIZE), CV_8UC1,
                       cv::Scalar(0));
        for (int y = 0; y < g.height; ++y) std::memcpy(padded.data + row * y, frame.ptr(y), row);
        *holder = padded;
        linesize = static_cast<int>(row);
    }
    AVBufferRef* buffer = av_buffer_create(
        holder->data, static_cast<int>(holder->total() * holder->elemSize()),
        [](void* opaque, uint8_t*) { delete static_cast<cv::Mat*>(opaque); }, holder,
        AV_BUFFER_FLAG_READONLY);
    if (!buffer) {
        delete holder;
        throw std::bad_alloc();
    }
    AVFrame* in = g.in.get();
    av_frame_unref(in);
    in->buf[0] = buffer;
    in->data[0] = buffer->data;
    in->linesize[0] = linesize;
    in->width = g.width;
    in->height = g.height;
    in->format = g.frame_format;
    in->pts = g.pts++;
    int status = av_buffersrc_add_frame_flags(g.source, in, 0);
    av_frame_unref(in);
    if (status < 0) fail("taking a frame", status);
    AVFrame* out = g.out.get();
    status = av_buffersink_get_frame(g.sink, out);
    if (status < 0) fail("giving a frame", status);
    const std::size_t bytes = graph_frame_bytes(g);
    cv::Mat pixels(1, static_cast<int>(bytes), CV_8UC1);
    status = av_image_copy_to_buffer(pixels.data, static_cast<int>(bytes), out->data, out->linesize,
                                     static_cast<AVPixelFormat>(out->format), out->width,
                                     out->height, 1);
    const bool same = out->format == g.format && out->width == g.width && out->height == g.height;
    av_frame_unref(out);
    if (status < 0) fail("copying a frame", status);
    if (!same) throw std::runtime_error("the conversion for the encoder gave frames of another kind");
    return pixels;
}

// The filters of the default MP4's untagged frames.
EncoderInput plain_yuv420p() {
    EncoderInput input;
    input.frame_format = "bgr24";
    input.pixel_format = "yuv420p";
    input.filter = "format=yuv420p";
    return input;
}

// Whether bgr_to_yuv420p gives the filters' own bytes on this processor and
// with this libswscale: checked once, on random frames of sizes that reach
// every part of it (only the rows of the C code, and a row of the MMX code
// between them; fewer columns than one step, and steps with columns left).
bool own_conversion_agrees() {
    static const bool agrees = [] {
        if (!bgr_to_yuv420p_available()) return false;
        cv::RNG rng(2024);
        const EncoderInput input = plain_yuv420p();
        for (const cv::Size size : {cv::Size(2, 2), cv::Size(6, 4), cv::Size(30, 6), cv::Size(98, 10),
                                    cv::Size(160, 38)}) {
            cv::Mat frame(size, CV_8UC3);
            rng.fill(frame, cv::RNG::UNIFORM, 0, 256);
            const std::unique_ptr<Graph> graph = make_graph(input, size.width, size.height);
            const cv::Mat theirs = run_graph(*graph, frame);
            cv::Mat ours(1, static_cast<int>(theirs.total()), CV_8UC1);
            bgr_to_yuv420p(frame, ours.data);
            if (cv::norm(theirs, ours, cv::NORM_INF) != 0) return false;
        }
        return true;
    }();
    return agrees;
}

}  // namespace

EncoderPixels::EncoderPixels(const EncoderInput& input, int width, int height)
    : width_(width), height_(height) {
    const EncoderInput plain = plain_yuv420p();
    own_ = input.frame_format == plain.frame_format && input.pixel_format == plain.pixel_format &&
           input.filter == plain.filter && width > 0 && height > 0 && width % 2 == 0 &&
           height % 2 == 0 && own_conversion_agrees();
    if (!own_) graph_ = make_graph(input, width, height);
}

EncoderPixels::~EncoderPixels() = default;

std::size_t EncoderPixels::frame_bytes() const {
    if (own_) return static_cast<std::size_t>(width_) * static_cast<std::size_t>(height_) * 3 / 2;
    return graph_frame_bytes(*graph_);
}

cv::Mat EncoderPixels::operator()(const cv::Mat& frame) {
    if (!own_) return run_graph(*graph_, frame);
    if (frame.type() != CV_8UC3 || frame.cols != width_ || frame.rows != height_)
        throw std::invalid_argument("a frame of another size or type than the conversion's");
    cv::Mat pixels(1, static_cast<int>(frame_bytes()), CV_8UC1);
    bgr_to_yuv420p(frame, pixels.data);
    return pixels;
}

}  // namespace qm

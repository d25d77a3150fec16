// The chain's frames converted for the encoder on our side: for every output
// format and colour description, the same pixels as ffmpeg's own conversion
// of the same frames, which is what the encoder made of them before.
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "tests/support/media.h"
#include "tests/support/process.h"
#include "video/bgr_to_yuv420.h"
#include "video/colour.h"
#include "video/encoder_input.h"
#include "video/output_formats.h"

namespace qm::test {
namespace {
namespace fs = std::filesystem;

// Frames with smooth gradients, hard edges and noise, so that every
// rounding and the chroma's filtering show; colours run to both ends.
std::vector<cv::Mat> test_frames(int width, int height) {
    std::vector<cv::Mat> frames;
    cv::RNG rng(7);
    for (int f = 0; f < 3; ++f) {
        cv::Mat frame(height, width, CV_8UC3);
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < width; ++x)
                frame.at<cv::Vec3b>(y, x) = {cv::saturate_cast<uchar>(x * 255 / width + f * 40),
                                             cv::saturate_cast<uchar>(y * 255 / height),
                                             cv::saturate_cast<uchar>((x ^ y) * 8 + f)};
        cv::Mat noise(height, width, CV_8UC3);
        rng.fill(noise, cv::RNG::UNIFORM, 0, 40);
        frame(cv::Rect(0, 0, width / 2, height)) += noise(cv::Rect(0, 0, width / 2, height));
        frame(cv::Rect(width / 4, height / 4, width / 3, height / 3)).setTo(cv::Scalar(255, 0, 255));
        frames.push_back(frame);
    }
    return frames;
}

std::string bytes_of(const std::vector<cv::Mat>& frames) {
    std::string bytes;
    for (const cv::Mat& f : frames) bytes.append(reinterpret_cast<const char*>(f.data), f.total() * f.elemSize());
    return bytes;
}

// ffmpeg's own conversion of the raw BGR frames, with the options the
// encoder took them with before (the colour filter and labels, then the
// format's pixel format), on one thread: its slice threads make the chroma
// at their seams differ with their number.
std::string ffmpeg_conversion(const fs::path& dir, const std::vector<cv::Mat>& frames,
                              const SourceColour& source, const OutputFormat& format,
                              const std::string& pixel_format) {
    const std::string frame_format = frames[0].channels() == 4 ? "bgra" : "bgr24";
    const fs::path in = dir / "frames.bgr", out = dir / "converted.raw";
    write_file(in, bytes_of(frames));
    std::vector<std::string> argv = {ffmpeg_program(), "-nostdin", "-v", "error", "-y", "-filter_threads", "1", "-f",
                                     "rawvideo", "-pix_fmt", frame_format, "-video_size",
                                     std::to_string(frames[0].cols) + "x" + std::to_string(frames[0].rows),
                                     "-framerate", "25", "-i", in.string()};
    const std::vector<std::string> colour = colour_args(source, format);
    argv.insert(argv.end(), colour.begin(), colour.end());
    argv.insert(argv.end(), {"-pix_fmt", pixel_format, "-f", "rawvideo", out.string()});
    const RunResult r = run(argv);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return read_file(out);
}

SourceColour described(int matrix, int primaries, int transfer, bool full, bool decoded_full,
                       bool rgb = false) {
    SourceColour c;
    c.matrix = matrix;
    c.primaries = primaries;
    c.transfer = transfer;
    c.full_range = full;
    c.decoded_full_range = decoded_full;
    c.rgb = rgb;
    // Levels OpenCV's fast decode loses, of the size it loses on this
    // machine, so that the filter that adds them back does work.
    if (!rgb) c.decode_error = {-0.8, -0.3, -0.6};
    return c;
}

// Our conversion of the frames against ffmpeg's, within one level a sample.
void expect_ffmpegs_conversion(const fs::path& dir, const std::vector<cv::Mat>& frames,
                               const SourceColour& source, const OutputFormat& format,
                               const EncoderInput& input) {
    EncoderPixels pixels(input, frames[0].cols, frames[0].rows);
    std::string ours;
    for (const cv::Mat& frame : frames) {
        const cv::Mat converted = pixels(frame);
        ASSERT_EQ(converted.total(), pixels.frame_bytes());
        ours.append(reinterpret_cast<const char*>(converted.data), converted.total());
    }
    const std::string theirs = ffmpeg_conversion(dir, frames, source, format, input.pixel_format);
    ASSERT_EQ(ours.size(), theirs.size());
    int worst = 0;
    std::size_t differing = 0;
    for (std::size_t i = 0; i < ours.size(); ++i) {
        const int d = std::abs(static_cast<unsigned char>(ours[i]) -
                               static_cast<unsigned char>(theirs[i]));
        worst = std::max(worst, d);
        differing += d != 0;
    }
    EXPECT_LE(worst, 1) << differing << " of " << ours.size() << " samples differ";
}

TEST(EncoderInput, OurConversionIsFfmpegsOwnForEveryFormatAndDescription) {
    const struct {
        const char* what;
        SourceColour colour;
    } sources[] = {
        {"untagged", SourceColour{}},
        {"BT.709", described(1, 1, 1, false, false)},
        {"BT.709 full range", described(1, 1, 1, true, false)},
        {"BT.709 yuvj", described(1, 1, 1, true, true)},
        {"BT.601", described(6, 6, 6, false, false)},
        {"BT.2020 PQ", described(9, 9, 16, false, false)},
        {"RGB, sRGB", described(COLOUR_UNSPECIFIED, 1, 13, false, false, true)},
    };
    const struct {
        int width, height;
    } sizes[] = {{96, 64}, {97, 63}};
    std::vector<const OutputFormat*> formats;
    for (const OutputFormat& f : output_formats()) formats.push_back(&f);
    formats.push_back(&lossless_output_format());

    TempDir dir;
    bool converted_any = false;
    for (const auto& source : sources) {
        for (const OutputFormat* format : formats) {
            SCOPED_TRACE(std::string(source.what) + ", " + format->name);
            const EncoderInput input = encoder_input(source.colour, *format);
            if (!input.converts()) {
                // The encoder converts as before.
                EXPECT_EQ(input.pixel_format, "bgr24");
                EXPECT_EQ(input.encoder_args, colour_args(source.colour, *format));
                continue;
            }
            converted_any = true;
            // The labels stay with the encoder; the filter is ours.
            const ColourConversion colour = colour_conversion(source.colour, *format);
            EXPECT_EQ(input.encoder_args, colour.labels);
            for (const auto& size : sizes) {
                SCOPED_TRACE(std::to_string(size.width) + "x" + std::to_string(size.height));
                expect_ffmpegs_conversion(dir.path(), test_frames(size.width, size.height),
                                          source.colour, *format, input);
            }
        }
    }
    // MP4's 4:2:0 at least is converted on our side.
    EXPECT_TRUE(converted_any);
    EXPECT_TRUE(encoder_input(SourceColour{}, default_output_format()).converts());
}

// The untagged frames of the default MP4, which our own code converts where
// the processor has AVX2, come out as ffmpeg's program converts them, byte
// for byte: at the sizes where only libswscale's C rows run, where its MMX
// rows run between, and at 1080p; with fewer columns than one of our steps
// and with columns left over after them.
TEST(EncoderInput, UntaggedFramesGiveFfmpegsOwnBytes) {
    const EncoderInput input = encoder_input(SourceColour{}, default_output_format());
    ASSERT_EQ(input.filter, "format=yuv420p");
    TempDir dir;
    cv::RNG rng(11);
    for (const cv::Size size : {cv::Size(2, 2), cv::Size(6, 4), cv::Size(34, 6), cv::Size(98, 64),
                                cv::Size(1920, 1080)}) {
        SCOPED_TRACE(std::to_string(size.width) + "x" + std::to_string(size.height));
        std::vector<cv::Mat> frames = test_frames(size.width, size.height);
        cv::Mat noise(size, CV_8UC3);
        rng.fill(noise, cv::RNG::UNIFORM, 0, 256);
        frames.push_back(noise);
        EncoderPixels pixels(input, size.width, size.height);
        // Through the conversion as the render makes it, and through our own
        // code itself (which the conversion leaves for the filters where it
        // finds it wrong).
        std::string ours, own;
        for (const cv::Mat& frame : frames) {
            const cv::Mat converted = pixels(frame);
            ours.append(reinterpret_cast<const char*>(converted.data), converted.total());
            if (bgr_to_yuv420p_available()) {
                std::string bytes(converted.total(), '\0');
                bgr_to_yuv420p(frame, reinterpret_cast<std::uint8_t*>(bytes.data()));
                own += bytes;
            }
        }
        const std::string theirs =
            ffmpeg_conversion(dir.path(), frames, SourceColour{}, default_output_format(), "yuv420p");
        for (const std::string* bytes : {&ours, &own}) {
            if (bytes->empty()) continue;
            ASSERT_EQ(bytes->size(), theirs.size());
            std::size_t differing = 0;
            for (std::size_t i = 0; i < bytes->size(); ++i) differing += (*bytes)[i] != theirs[i];
            EXPECT_EQ(differing, 0u) << "of " << bytes->size() << " samples"
                                     << (bytes == &own ? " (our own code)" : "");
        }
    }
}

// Frames with alpha (a varying alpha plane) lose it as in ffmpeg's conversion.
TEST(EncoderInput, FramesWithAlphaConvertAsInFfmpeg) {
    TempDir dir;
    for (const SourceColour& source : {SourceColour{}, described(1, 1, 1, false, false)}) {
        SCOPED_TRACE(source.tagged() ? "BT.709" : "untagged");
        const EncoderInput input = encoder_input(source, default_output_format(), 4);
        ASSERT_TRUE(input.converts());
        EXPECT_EQ(input.frame_format, "bgra");
        std::vector<cv::Mat> frames;
        for (const cv::Mat& bgr : test_frames(96, 64)) {
            cv::Mat bgra;
            cv::cvtColor(bgr, bgra, cv::COLOR_BGR2BGRA);
            for (int y = 0; y < bgra.rows; ++y)
                for (int x = 0; x < bgra.cols; ++x) bgra.at<cv::Vec4b>(y, x)[3] = static_cast<uchar>(x * 2 + y);
            frames.push_back(bgra);
        }
        expect_ffmpegs_conversion(dir.path(), frames, source, default_output_format(), input);
    }
}

// A frame of another size than the conversion's is refused, not misread.
TEST(EncoderInput, AFrameOfAnotherSizeIsRefused) {
    const EncoderInput input = encoder_input(SourceColour{}, default_output_format());
    EncoderPixels pixels(input, 64, 48);
    EXPECT_THROW(pixels(cv::Mat(48, 62, CV_8UC3, cv::Scalar::all(0))), std::invalid_argument);
    EXPECT_EQ(pixels(cv::Mat(48, 64, CV_8UC3, cv::Scalar::all(0))).total(), 64u * 48u * 3u / 2u);
}

}  // namespace
}  // namespace qm::test

// Decoding GIFs into full RGB pictures: composition, disposal, transparency,
// palettes, interlacing, timing, damaged and hostile files.
#include <gtest/gtest.h>

#include <cstring>
#include <span>
#include <string>

#include "tests/support/media.h"
#include "tests/support/process.h"
#include "tests/video/gif_writer.h"
#include "video/gif_decoder.h"

namespace qm::test {
namespace {

DecodedGif decode_bytes(const std::string& bytes, std::size_t limit = GIF_MEMORY_LIMIT) {
    auto span = std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
    return decode_gif_source(GifSource::memory(span), limit);
}

std::string decode_error(const std::string& bytes, std::size_t limit = GIF_MEMORY_LIMIT) {
    try {
        decode_bytes(bytes, limit);
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "(no error)";
}

cv::Scalar rgb(const Rgb& c) { return cv::Scalar(c[0], c[1], c[2]); }

cv::Mat canvas(int width, int height, const Rgb& colour) {
    return cv::Mat(height, width, CV_8UC3, rgb(colour));
}

void fill(cv::Mat& image, const cv::Rect& rect, const Rgb& colour) { image(rect).setTo(rgb(colour)); }

// Pixel-exact comparison naming the first differing pixel.
::testing::AssertionResult same_picture(const cv::Mat& actual, const cv::Mat& expected) {
    if (actual.type() != CV_8UC3) return ::testing::AssertionFailure() << "type " << actual.type();
    if (actual.size() != expected.size())
        return ::testing::AssertionFailure() << "size " << actual.cols << "x" << actual.rows << ", expected "
                                             << expected.cols << "x" << expected.rows;
    for (int y = 0; y < actual.rows; ++y)
        for (int x = 0; x < actual.cols; ++x) {
            auto a = actual.at<cv::Vec3b>(y, x);
            auto e = expected.at<cv::Vec3b>(y, x);
            if (a != e)
                return ::testing::AssertionFailure()
                       << "pixel (" << x << "," << y << ") is " << a << ", expected " << e;
        }
    return ::testing::AssertionSuccess();
}

// An 8x8 animation exercising every disposal method, transparency, clipping
// and a local palette.
const Rgb kBackground{10, 20, 30}, kA{200, 0, 0}, kB{0, 200, 0}, kHole{255, 255, 255}, kC{0, 0, 200},
    kD{200, 200, 0}, kLocal{250, 128, 7};

GifSpec disposal_gif() {
    GifSpec spec;
    spec.width = 8;
    spec.height = 8;
    spec.global_palette = {kBackground, kA, kB, kHole, kC, kD};
    spec.background = 0;

    GifFrameSpec f0;  // A inside a 1-pixel border of background; kept
    f0.left = 1, f0.top = 1, f0.width = 6, f0.height = 6, f0.fill = 1, f0.delay_cs = 5, f0.disposal = 1;

    GifFrameSpec f1;  // B chequerboard with transparent holes; then cleared to background
    f1.left = 2, f1.top = 2, f1.width = 4, f1.height = 4, f1.disposal = 2, f1.delay_cs = 0, f1.transparent = 3;
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 4; ++x) f1.pixels.push_back((x + y) % 2 == 0 ? 2 : 3);

    GifFrameSpec f2;  // C in the corner; then restored to what was there before
    f2.left = 0, f2.top = 0, f2.width = 3, f2.height = 3, f2.fill = 4, f2.disposal = 3;

    GifFrameSpec f3;  // D reaching past the screen's corner: clipped
    f3.left = 6, f3.top = 6, f3.width = 4, f3.height = 4, f3.fill = 5;

    GifFrameSpec f4;  // a local palette
    f4.left = 0, f4.top = 6, f4.width = 2, f4.height = 2, f4.fill = 1, f4.delay_cs = 7;
    f4.local_palette = {{1, 2, 3}, kLocal};

    spec.frames = {f0, f1, f2, f3, f4};
    return spec;
}

TEST(GifDecoder, ComposesFramesWithEveryDisposalMethod) {
    DecodedGif gif = decode_bytes(encode_gif(disposal_gif()));
    ASSERT_EQ(gif.frames.size(), 5u);

    cv::Mat e0 = canvas(8, 8, kBackground);  // the uncovered border shows the background colour
    fill(e0, {1, 1, 6, 6}, kA);

    cv::Mat e1 = e0.clone();
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 4; ++x)
            if ((x + y) % 2 == 0) fill(e1, {2 + x, 2 + y, 1, 1}, kB);

    cv::Mat after_f1 = e0.clone();  // "restore to background"
    fill(after_f1, {2, 2, 4, 4}, kBackground);
    cv::Mat e2 = after_f1.clone();
    fill(e2, {0, 0, 3, 3}, kC);

    cv::Mat e3 = after_f1.clone();  // "restore to previous" brings the corner back
    fill(e3, {6, 6, 2, 2}, kD);

    cv::Mat e4 = e3.clone();
    fill(e4, {0, 6, 2, 2}, kLocal);

    const cv::Mat* expected[] = {&e0, &e1, &e2, &e3, &e4};
    for (int i = 0; i < 5; ++i) {
        SCOPED_TRACE("frame " + std::to_string(i));
        EXPECT_TRUE(same_picture(gif.frames[static_cast<std::size_t>(i)], *expected[i]));
    }
    // 5 cs, a stated 0, none stated (a control block without delay), no
    // control block at all, 7 cs.
    EXPECT_EQ(gif.durations_ms, (std::vector<int>{50, 100, 100, 100, 70}));
}

TEST(GifDecoder, RestoreToPreviousOnTheFirstFrameLeavesTheBackground) {
    GifSpec spec;
    spec.width = 4, spec.height = 4;
    spec.global_palette = {kBackground, kA, kB};
    GifFrameSpec first;
    first.left = 1, first.top = 1, first.width = 2, first.height = 2, first.fill = 1, first.disposal = 3;
    GifFrameSpec second;
    second.left = 0, second.top = 0, second.width = 1, second.height = 1, second.fill = 2;
    spec.frames = {first, second};
    DecodedGif gif = decode_bytes(encode_gif(spec));
    ASSERT_EQ(gif.frames.size(), 2u);
    cv::Mat expected = canvas(4, 4, kBackground);
    fill(expected, {0, 0, 1, 1}, kB);
    EXPECT_TRUE(same_picture(gif.frames[1], expected));
}

TEST(GifDecoder, WithoutGlobalPaletteTheBackgroundIsBlack) {
    GifSpec spec;
    spec.width = 6, spec.height = 4;
    GifFrameSpec frame;
    frame.left = 2, frame.top = 1, frame.width = 2, frame.height = 2, frame.fill = 1;
    frame.local_palette = {{9, 9, 9}, kC};
    spec.frames = {frame};
    DecodedGif gif = decode_bytes(encode_gif(spec));
    ASSERT_EQ(gif.frames.size(), 1u);
    cv::Mat expected = canvas(6, 4, {0, 0, 0});
    fill(expected, {2, 1, 2, 2}, kC);
    EXPECT_TRUE(same_picture(gif.frames[0], expected));
}

TEST(GifDecoder, IndicesOutsideAShortPaletteAreTransparent) {
    GifSpec spec;
    spec.width = 8, spec.height = 1;
    spec.global_palette = {kBackground, kA};
    GifFrameSpec frame;
    frame.pixels = {0, 1, 2, 3, 4, 5, 6, 7};
    frame.local_palette = {kB, kC, kD, kD, kD, kD, kD, kD};
    frame.cut_local_palette = 2;  // the data still uses indices up to 7
    spec.frames = {frame};
    DecodedGif gif = decode_bytes(encode_gif(spec));
    ASSERT_EQ(gif.frames.size(), 1u);
    cv::Mat expected = canvas(8, 1, kBackground);
    fill(expected, {0, 0, 1, 1}, kB);
    fill(expected, {1, 0, 1, 1}, kC);
    EXPECT_TRUE(same_picture(gif.frames[0], expected));
}

TEST(GifDecoder, AFrameWithoutAnyPaletteFails) {
    GifSpec spec;
    spec.width = 4, spec.height = 4;
    GifFrameSpec frame;
    frame.local_palette = {kA, kB};
    frame.cut_local_palette = 0;
    spec.frames = {frame};
    EXPECT_EQ(decode_error(encode_gif(spec)), "Neither global nor local color map");
}

TEST(GifDecoder, AFirstFrameLargerThanTheScreenGrowsTheCanvas) {
    GifSpec spec;
    spec.width = 2, spec.height = 2;
    spec.global_palette = {kBackground, kA, kB};
    GifFrameSpec big;
    big.left = 1, big.top = 0, big.width = 4, big.height = 3, big.fill = 1;
    GifFrameSpec later;  // later frames are clipped to that canvas
    later.left = 3, later.top = 2, later.width = 5, later.height = 5, later.fill = 2;
    spec.frames = {big, later};
    DecodedGif gif = decode_bytes(encode_gif(spec));
    ASSERT_EQ(gif.frames.size(), 2u);
    cv::Mat e0 = canvas(5, 3, kBackground);
    fill(e0, {1, 0, 4, 3}, kA);
    EXPECT_TRUE(same_picture(gif.frames[0], e0));
    cv::Mat e1 = e0.clone();
    fill(e1, {3, 2, 2, 1}, kB);
    EXPECT_TRUE(same_picture(gif.frames[1], e1));
}

// Rows whose colour depends on the row, so any row out of place shows.
GifSpec interlaced_gif() {
    GifSpec spec;
    spec.width = 8, spec.height = 19;
    spec.global_palette = distinct_colours(16);
    GifFrameSpec full;
    full.interlaced = true;
    for (int y = 0; y < 19; ++y)
        for (int x = 0; x < 8; ++x) full.pixels.push_back(static_cast<std::uint8_t>((y + x) % 16));
    GifFrameSpec partial;  // interlaced and cut off by the screen's bottom edge
    partial.interlaced = true;
    partial.left = 2, partial.top = 9, partial.width = 3, partial.height = 17;
    for (int y = 0; y < 17; ++y)
        for (int x = 0; x < 3; ++x) partial.pixels.push_back(static_cast<std::uint8_t>((3 * y + x) % 16));
    spec.frames = {full, partial};
    return spec;
}

TEST(GifDecoder, DeinterlacesFrames) {
    GifSpec spec = interlaced_gif();
    DecodedGif gif = decode_bytes(encode_gif(spec));
    ASSERT_EQ(gif.frames.size(), 2u);
    cv::Mat e0(19, 8, CV_8UC3);
    for (int y = 0; y < 19; ++y)
        for (int x = 0; x < 8; ++x) fill(e0, {x, y, 1, 1}, spec.global_palette[static_cast<std::size_t>((y + x) % 16)]);
    EXPECT_TRUE(same_picture(gif.frames[0], e0));
    cv::Mat e1 = e0.clone();
    for (int y = 0; y < 10; ++y)
        for (int x = 0; x < 3; ++x)
            fill(e1, {2 + x, 9 + y, 1, 1}, spec.global_palette[static_cast<std::size_t>((3 * y + x) % 16)]);
    EXPECT_TRUE(same_picture(gif.frames[1], e1));
}

TEST(GifDecoder, AgreesWithFfmpegOnInterlacedFrames) {
    // An independent decoder checks that the test files really are
    // interlaced the way the format says. (ffmpeg mis-orders the rows of
    // interlaced frames cut off by the screen's edge, so this file keeps
    // its frames inside the screen.)
    GifSpec spec = interlaced_gif();
    GifFrameSpec& partial = spec.frames[1];
    partial.top = 3, partial.height = 13;
    partial.pixels.resize(3 * 13);
    TempDir dir;
    write_gif(dir / "i.gif", spec);
    RunResult r = run({ffmpeg_program(), "-nostdin", "-loglevel", "error", "-i", (dir / "i.gif").string(),
                       "-fps_mode", "passthrough", "-f", "rawvideo", "-pix_fmt", "rgb24", "-"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    DecodedGif gif = decode_gif((dir / "i.gif").string());
    ASSERT_EQ(gif.frames.size(), 2u);
    const std::size_t frame_bytes = 8 * 19 * 3;
    ASSERT_EQ(r.out.size(), 2 * frame_bytes);
    for (std::size_t i = 0; i < 2; ++i) {
        SCOPED_TRACE("frame " + std::to_string(i));
        cv::Mat theirs(19, 8, CV_8UC3, r.out.data() + i * frame_bytes);
        EXPECT_TRUE(same_picture(gif.frames[i], theirs));
    }
}

TEST(GifDecoder, FileWithoutTrailerEndsAfterItsLastFrame) {
    std::string bytes = encode_gif(flat_gif(16, 8, {4, 4, 4}));
    ASSERT_EQ(bytes.back(), ';');
    bytes.pop_back();
    DecodedGif gif = decode_bytes(bytes);
    EXPECT_EQ(gif.frames.size(), 3u);
}

TEST(GifDecoder, FileWithoutFramesDecodesToNothing) {
    GifSpec spec;
    spec.global_palette = {kA, kB};
    EXPECT_TRUE(decode_bytes(encode_gif(spec)).frames.empty());
}

TEST(GifDecoder, DamagedFilesFailWithGiflibsDescription) {
    GifSpec noisy;
    noisy.width = 40, noisy.height = 30;
    noisy.global_palette = distinct_colours(64);
    for (int f = 0; f < 2; ++f) {
        GifFrameSpec frame;
        for (int i = 0; i < 40 * 30; ++i) frame.pixels.push_back(static_cast<std::uint8_t>((i * 37 + f * 11) % 64));
        noisy.frames.push_back(frame);
    }
    const std::string good = encode_gif(noisy);
    // The first image's descriptor follows the 13-byte header and the
    // 64-colour table; its data follows the 10-byte descriptor.
    const std::size_t first_image = 13 + 64 * 3;
    ASSERT_EQ(good[first_image], ',');

    std::string wrong_record = good;
    wrong_record[first_image] = 'X';

    struct Case {
        const char* name;
        std::string bytes;
        std::string error;
    };
    const Case cases[] = {
        {"empty", "", "Failed to read from given file"},
        {"text", "this is not a GIF at all, only text\n", "Data is not in GIF format"},
        {"only a header", good.substr(0, 8), "No screen descriptor detected"},
        {"cut inside the palette", good.substr(0, 100), "No screen descriptor detected"},
        {"cut inside the first image", good.substr(0, first_image + 300), "Failed to read from given file"},
        {"cut inside the second image", good.substr(0, good.size() - 200), "Failed to read from given file"},
        {"unknown record", wrong_record, "Wrong record type detected"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(decode_error(c.bytes), c.error);
    }
}

TEST(GifDecoder, MissingFileFails) {
    TempDir dir;
    EXPECT_THROW(decode_gif((dir / "absent.gif").string()), std::runtime_error);
}

TEST(GifDecoder, RefusesPicturesBeyondTheMemoryLimit) {
    // A 65535x65535 screen around a single pixel: refused before any
    // picture is allocated.
    GifSpec huge;
    huge.width = 65535, huge.height = 65535;
    huge.global_palette = {kA, kB};
    GifFrameSpec dot;
    dot.width = 1, dot.height = 1;
    huge.frames = {dot};
    EXPECT_EQ(decode_error(encode_gif(huge)).rfind("GIF too large", 0), 0u);

    // Twenty 64x48 frames where only ten fit.
    const std::string many = encode_gif(flat_gif(64, 48, std::vector<std::optional<int>>(20, 10)));
    const std::size_t limit = 12 * 64 * 48 * 3;
    EXPECT_EQ(decode_error(many, limit).rfind("GIF too large", 0), 0u);
    EXPECT_EQ(decode_bytes(many, 30 * 64 * 48 * 3).frames.size(), 20u);
}

TEST(GifClipLoading, KeepsOnlyThePicturesTheClipShows) {
    // 100 frames of 100 ms: the five-second clip shows frames 0 to 49.
    const std::string bytes = encode_gif(flat_gif(32, 16, std::vector<std::optional<int>>(100, 10)));
    auto span = std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
    // Fits 50 pictures but not 100.
    const std::size_t limit = 60 * (32 * 16 * 3 + 256);
    EXPECT_THROW(decode_gif_source(GifSource::memory(span), limit), std::runtime_error);
    GifClip clip = load_gif_clip(GifSource::memory(span), 5.0, limit);
    EXPECT_EQ(clip.width, 32);
    EXPECT_EQ(clip.height, 16);
    EXPECT_EQ(clip.durations_ms.size(), 100u);
    ASSERT_EQ(clip.pictures.size(), 100u);
    const auto colours = distinct_colours(100);
    for (std::size_t i = 0; i < 100; ++i) {
        SCOPED_TRACE(i);
        if (i < 50) {
            ASSERT_FALSE(clip.pictures[i].empty());
            EXPECT_TRUE(same_picture(clip.pictures[i], canvas(32, 16, colours[i])));
        } else {
            EXPECT_TRUE(clip.pictures[i].empty());
        }
    }
}

TEST(GifClipLoading, ADamagedFrameBeyondTheClipStillFails) {
    // 60 frames of 100 ms; the clip never shows the last one, whose
    // compressed data ends at once (a clear code, then the end code) while
    // its blocks stay well formed.
    std::string bytes = encode_gif(flat_gif(16, 16, std::vector<std::optional<int>>(60, 10)));
    const std::string descriptor("\x2C\0\0\0\0\x10\0\x10\0\0", 10);
    const std::size_t last = bytes.rfind(descriptor);
    ASSERT_NE(last, std::string::npos);
    ASSERT_EQ(bytes[last + 10], 6);  // LZW code size of a 64-colour palette: 7-bit codes
    ASSERT_GE(static_cast<unsigned char>(bytes[last + 11]), 2);
    bytes[last + 12] = static_cast<char>(0xC0);  // code 64 (clear), low bit of 65
    bytes[last + 13] = static_cast<char>(0x20);  // rest of code 65 (end of data)
    auto span = std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
    try {
        load_gif_clip(GifSource::memory(span), 5.0);
        FAIL() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Image EOF detected before image complete");
    }
}

}  // namespace
}  // namespace qm::test

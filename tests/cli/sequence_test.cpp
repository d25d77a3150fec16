// quivermark-render on image sequences: the three ways of naming one give
// the same render at the --sequence_fps rate, and a broken sequence is refused with
// status 2 and its problem named.
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "tests/cli/cli_support.h"
#include "tests/support/media.h"
#include "tests/support/process.h"

namespace qm::test {
namespace {
namespace fs = std::filesystem;

// Draws small PNG sequences into a temporary folder, runs the renderer on them through run_render
// with that folder passed along, so inputs and outputs can be relative names, and judges exit
// status, error text and the files left behind. write_frames supplies the input of each test; the
// frames of a sequence all differ, so a lost, repeated or swapped one shows up in a comparison.
// Results are compared as decoded frames, as raw PNG bytes or by asking ffprobe, with a lossless
// format wherever pixels must match.
void write_frames(const fs::path& folder, const std::string& prefix, int first, int digits, int count) {
    fs::create_directories(folder);
    for (int i = 0; i < count; ++i) {
        // cv::Mat takes rows first, so the images are 64 wide and 48 high. Blue rises by 20 a
        // frame: index 11, the highest used here, gives 220, while 13 (260) would saturate at 255.
        cv::Mat frame(48, 64, CV_8UC3, cv::Scalar(20 * i, 100, 200 - 10 * i));
        cv::circle(frame, {20 + 4 * i, 24}, 12, cv::Scalar(255, 255, 255), -1, cv::LINE_AA);
        char name[64];
        // The star takes its width from digits: 1001 with 4 gives shot_1001.png, 0 with 5 gives
        // f_00000.png.
        std::snprintf(name, sizeof name, "%s%0*d.png", prefix.c_str(), digits, first + i);
        cv::imwrite((folder / name).string(), frame);
    }
}

TEST(RenderSequence, PatternFrameAndFolderGiveTheSameFrames) {
    TempDir dir;
    // Numbers 1001 to 1005: the start has to be found in the folder, and naming the middle frame
    // 1003 must still give all five.
    write_frames(dir / "shot", "shot_", 1001, 4, 5);
    const std::vector<std::vector<std::string>> inputs = {
        {"shot/shot_%04d.png"}, {"shot/shot_1003.png"}, {"shot"}};
    std::vector<std::string> first;
    for (std::size_t i = 0; i < inputs.size(); ++i) {
        SCOPED_TRACE(inputs[i][0]);
        const std::string out = "out" + std::to_string(i) + ".mkv";
        // ffv1 is lossless, so decoded frames can be compared exactly. 12 is not the default rate,
        // so an ignored option would be noticed.
        RunResult r = run_render({inputs[i][0], "-o", out, "--format", "ffv1", "--sequence_fps", "12", "--quiet"},
                                 dir.path());
        ASSERT_EQ(r.exit_code, 0) << r.err;
        EXPECT_EQ(r.err, "");
        const std::vector<std::string> frames = decoded_frames(dir / out);
        EXPECT_EQ(frames.size(), 5u);
        // The pattern's render is the reference for the two other inputs; the assertion above ends
        // the test if it failed, so they are never compared with nothing.
        if (i == 0) first = frames;
        else EXPECT_TRUE(frames == first);
        const RunResult rate = run({ffprobe_program(), "-v", "error", "-select_streams", "v:0", "-show_entries",
                                    "stream=r_frame_rate", "-of", "csv=p=0", (dir / out).string()});
        EXPECT_EQ(rate.out, "12/1\n");
    }
    // Into a folder: the save name is the sequence's name.
    fs::create_directories(dir / "into");
    RunResult r = run_render({"shot/shot_%04d.png", "-o", "into/", "--quiet"}, dir.path());
    ASSERT_EQ(r.exit_code, 0) << r.err;
    // The number field and the underscore before it are dropped from shot_%04d, then _boiled is
    // added. No format or rate was given, hence MP4 and, below, 24 frames a second.
    EXPECT_TRUE(fs::exists(dir / "into" / "shot_boiled.mp4"));
    const RunResult rate = run({ffprobe_program(), "-v", "error", "-select_streams", "v:0", "-show_entries",
                                "stream=r_frame_rate", "-of", "csv=p=0", (dir / "into" / "shot_boiled.mp4").string()});
    EXPECT_EQ(rate.out, "24/1\n");
}

TEST(RenderSequence, BrokenSequencesAreRefused) {
    TempDir dir;
    write_frames(dir / "gap", "f_", 0, 5, 4);
    // Leaves 0, 1 and 3, a hole inside the sequence; without frame 3 it would merely be shorter.
    fs::remove(dir / "gap" / "f_00002.png");
    write_frames(dir / "two", "a_", 1, 4, 2);
    write_frames(dir / "two", "b_", 1, 4, 2);
    fs::create_directories(dir / "empty");
    // The sizes differ only at the fourth image, found as the render reads it.
    write_frames(dir / "sizes", "s_", 1, 4, 5);
    cv::imwrite((dir / "sizes" / "s_0004.png").string(), cv::Mat(40, 64, CV_8UC3, cv::Scalar(9, 9, 9)));
    struct Case {
        std::string input;
        std::string message;
    };
    const Case cases[] = {
        {"gap/f_%05d.png", "Gap in the image sequence f_%05d.png: frame 2 is missing"},
        {"gap/f_00000.png", "Gap in the image sequence f_%05d.png: frame 2 is missing"},
        {"two", "More than one image sequence: a_%04d.png and b_%04d.png"},
        {"empty", "the input empty is a folder without images"},
        {"gap/g_%04d.png", "No images match"},
        {"sizes", "Images of different sizes in the sequence: s_0004.png is 64x40, s_0001.png is 64x48"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input);
        RunResult r = run_render({c.input, "-o", "out.mp4"}, dir.path());
        EXPECT_EQ(r.exit_code, 2);
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        // The cases share one output name, so a leftover would fail the later ones too. It matters
        // most for sizes, where the render has already begun reading.
        EXPECT_FALSE(fs::exists(dir / "out.mp4"));
    }
    // A sound sequence, so the refusal can only come from the rate.
    write_frames(dir / "ok", "f_", 1, 4, 2);
    RunResult bad_rate = run_render({"ok", "-o", "out.mp4", "--sequence_fps", "0"}, dir.path());
    EXPECT_EQ(bad_rate.exit_code, 2);
    EXPECT_NE(bad_rate.err.find("--sequence_fps 0"), std::string::npos) << bad_rate.err;
    RunResult help = run_render({"--help"}, dir.path());
    EXPECT_NE(help.out.find("--sequence_fps"), std::string::npos);
    EXPECT_NE(help.out.find("default 24"), std::string::npos);
}

}  // namespace
}  // namespace qm::test

namespace qm::test {
namespace {

// A PNG sequence out: frames named by the pattern, numbered by the clip's
// frame index, so that chunks rendered apart fill one folder with the
// whole render's files, and every frame is the chain's exactly.
TEST(RenderSequence, PngSequenceOutInChunksMatchesTheWholeRender) {
    TempDir dir;
    write_frames(dir / "in", "shot_", 1, 4, 10);
    fs::create_directories(dir / "whole");
    fs::create_directories(dir / "chunks");
    RunResult whole = run_render({"in", "-o", "whole/frame_%05d.png", "--quiet"}, dir.path());
    ASSERT_EQ(whole.exit_code, 0) << whole.err;
    // The ranges meet at 4 and 7 and together cover frames 0 to 9; numbering each chunk from zero
    // would overwrite the earlier files.
    for (const char* range : {"0:4", "4:7", "7:10"}) {
        RunResult chunk = run_render({"in", "-o", "chunks/frame_%05d.png", "--frames", range, "--quiet"}, dir.path());
        ASSERT_EQ(chunk.exit_code, 0) << chunk.err;
    }
    // The checks on front and back and the lookup names[i] below rely on name order being frame
    // order, which the five-digit padding gives.
    const std::vector<std::string> names = folder_entries(dir / "whole");
    ASSERT_EQ(names.size(), 10u);
    EXPECT_EQ(names.front(), "frame_00000.png");
    EXPECT_EQ(names.back(), "frame_00009.png");
    EXPECT_EQ(folder_entries(dir / "chunks"), names);
    for (const std::string& name : names)
        EXPECT_EQ(read_file(dir / "whole" / name), read_file(dir / "chunks" / name)) << name;
    // The frames are those of the lossless render.
    RunResult lossless = run_render({"in", "-o", "check.mkv", "--format", "ffv1", "--quiet"}, dir.path());
    ASSERT_EQ(lossless.exit_code, 0) << lossless.err;
    const std::vector<std::string> want = decoded_frames(dir / "check.mkv");
    ASSERT_EQ(want.size(), 10u);
    for (int i = 0; i < 10; ++i) {
        // IMREAD_UNCHANGED keeps the stored depth and channels; the default would convert to 8-bit
        // BGR and hide a wrong type from the next check.
        const cv::Mat png = cv::imread((dir / "whole" / names[i]).string(), cv::IMREAD_UNCHANGED);
        ASSERT_EQ(png.type(), CV_8UC3);
        cv::Mat bgr0;
        cv::cvtColor(png, bgr0, cv::COLOR_BGR2BGRA);
        const std::string& raw = want[i];
        // Decoded frames hold four bytes a pixel, so the PNG was widened to match. The loop below
        // indexes raw without a check and needs this size; it skips the fourth byte.
        ASSERT_EQ(raw.size(), bgr0.total() * 4);
        int differ = 0;
        for (std::size_t p = 0; p < bgr0.total(); ++p)
            for (int c = 0; c < 3; ++c) differ += static_cast<uchar>(raw[p * 4 + c]) != bgr0.data[p * 4 + c];
        EXPECT_EQ(differ, 0) << names[i];
    }
    RunResult bad = run_render({"in", "-o", "out.zip", "--format", "png"}, dir.path());
    EXPECT_EQ(bad.exit_code, 2);
    EXPECT_NE(bad.err.find("numbered files"), std::string::npos) << bad.err;
}

// The frames are read as the render goes: an image that cannot be decoded
// half-way ends the render with its name, and nothing of it is written.
TEST(RenderSequence, AnUnreadableFrameEndsTheRenderNamingIt) {
    TempDir dir;
    write_frames(dir / "in", "shot_", 1, 4, 12);
    // A valid PNG signature with no image behind it: the sequence has no gap, and the fault shows
    // only when frame 7 is decoded.
    write_file(dir / "in" / "shot_0007.png", "\x89PNG\r\n\x1a\n cut short");
    fs::create_directories(dir / "out");
    for (const char* output : {"out/frame_%05d.png", "out/clip.mp4"}) {
        SCOPED_TRACE(output);
        // Without --quiet, so that a "wrote" line would appear if the render claimed any output.
        RunResult r = run_render({"in", "-o", output}, dir.path());
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_NE(r.err.find("in: Cannot read the image shot_0007.png"), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("wrote"), std::string::npos) << r.err;
        EXPECT_TRUE(folder_entries(dir / "out").empty());  // nor the working folder
    }
}

}  // namespace
}  // namespace qm::test

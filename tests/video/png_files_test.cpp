// PNG files written in-process: byte for byte the files ffmpeg's "-c:v png"
// makes of the same raw frames (with and without alpha, and through the
// colour filter of a tagged source), named by the pattern from the first
// number on, and a file that cannot be written reported by its name.
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include "tests/support/alpha_media.h"
#include "tests/support/media.h"
#include "tests/support/process.h"
#include "video/colour.h"
#include "video/output_formats.h"
#include "video/png_files.h"

namespace qm::test {
namespace {
namespace fs = std::filesystem;

TEST(PngFiles, AreTheFilesFfmpegMakesOfTheSameFrames) {
    const SourceColour bt709{.matrix = 1, .primaries = 1, .transfer = 1};
    const std::string shown = colour_conversion(bt709, *find_output_format("png")).filter;
    ASSERT_FALSE(shown.empty());
    struct Case {
        const char* name;
        bool alpha;
        std::string filter;
    };
    for (const Case& c : {Case{"rgb", false, ""}, Case{"rgba", true, ""}, Case{"shown as BT.709", false, shown}}) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        // An odd width, as frames of any size come.
        std::vector<cv::Mat> frames = alpha_fixture(65, 40, 6);
        if (!c.alpha)
            for (cv::Mat& frame : frames) cv::cvtColor(frame, frame, cv::COLOR_BGRA2BGR);
        std::string raw;
        for (const cv::Mat& frame : frames)
            raw.append(reinterpret_cast<const char*>(frame.data), frame.total() * frame.elemSize());
        write_file(dir / "frames.raw", raw);
        fs::create_directories(dir / "ffmpeg");
        fs::create_directories(dir / "ours");
        std::vector<std::string> args = {ffmpeg_program(), "-v", "error", "-f", "rawvideo", "-pix_fmt",
                                         c.alpha ? "bgra" : "bgr24", "-video_size", "65x40", "-framerate",
                                         "24", "-i", (dir / "frames.raw").string(), "-c:v", "png",
                                         "-pix_fmt", c.alpha ? "rgba" : "rgb24"};
        if (!c.filter.empty()) args.insert(args.end(), {"-vf", c.filter});
        args.insert(args.end(), {"-f", "image2", "-start_number", "7", (dir / "ffmpeg" / "f_%05d.png").string()});
        const RunResult made = run(args);
        ASSERT_EQ(made.exit_code, 0) << made.err;

        PngFiles files(dir / "ours", "f_%05d.png", 65, 40, c.alpha, c.filter, 3);
        for (int i = 0; i < 6; ++i) files.write(7 + i, frames[i]);
        files.finish();
        for (int i = 0; i < 6; ++i) {
            char name[32];
            std::snprintf(name, sizeof name, "f_%05d.png", 7 + i);
            ASSERT_TRUE(fs::exists(dir / "ours" / name)) << name;
            EXPECT_TRUE(read_file(dir / "ours" / name) == read_file(dir / "ffmpeg" / name)) << name;
        }
        EXPECT_EQ(std::distance(fs::directory_iterator(dir / "ours"), fs::directory_iterator()), 6);
    }
}

TEST(PngFiles, NamesAndFailures) {
    EXPECT_EQ(PngFiles::file_name("frame_%05d.png", 12), "frame_00012.png");
    EXPECT_EQ(PngFiles::file_name("shot%d.png", 1001), "shot1001.png");
    for (const char* bad : {"frame.png", "a%02d_%05d.png"})
        EXPECT_THROW(PngFiles::file_name(bad, 1), std::invalid_argument) << bad;

    // A folder that is not there: the failure names the file, and stays.
    TempDir dir;
    PngFiles files(dir / "missing", "f_%03d.png", 8, 8, false, "", 2);
    const cv::Mat frame(8, 8, CV_8UC3, cv::Scalar(1, 2, 3));
    try {
        files.write(4, frame);
        files.finish();
        ADD_FAILURE();
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "cannot write f_004.png: No such file or directory");
    }
    EXPECT_THROW(files.write(5, frame), std::runtime_error);
    // A frame of another size is its file's failure.
    fs::create_directories(dir / "here");
    PngFiles sized(dir / "here", "f_%03d.png", 8, 8, false, "", 1);
    sized.write(0, cv::Mat(4, 4, CV_8UC3, cv::Scalar(0)));
    EXPECT_THROW(sized.finish(), std::runtime_error);
}

}  // namespace
}  // namespace qm::test

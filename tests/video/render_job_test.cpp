// The render job run in-process: every record it writes, in order, and the
// frames it writes, with the encode step kept out of the way (no encoder) so
// that the intermediate can be inspected.
#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/videoio.hpp>

#include "effects/settings.h"
#include "service/jobs.h"
#include "service/state.h"
#include "tests/support/media.h"
#include "tests/support/process.h"
#include "tests/support/video_probe.h"
#include "video/render_job.h"

namespace qm::test {
namespace {
namespace fs = std::filesystem;

// OpenCV offers a file name that no video backend reads to its camera
// backends too; the gphoto2 one scans the USB devices and keeps what it
// allocated, which the leak checker reports. These tests open files only.
const bool no_camera_probing = [] {
    ::setenv("OPENCV_VIDEOIO_PRIORITY_GPHOTO2", "0", 0);
    // The initialiser runs as the program's statics are set up, ahead of the tests, and the
    // returned value only gives the constant something to hold. The last argument 0 keeps a value
    // the environment already has.
    return true;
}();

struct Rendered {
    std::vector<JobStatus> records;
};

// Runs a job on this thread and collects every record it reported.
Rendered render(const fs::path& input, const fs::path& output, const EffectParams& params = {},
                int workers = 0, std::optional<std::string> encoder = "/nonexistent/ffmpeg") {
    Rendered result;
    RenderOptions options;
    options.workers = workers;
    // The default encoder path names no file, and the job then completes with the intermediate as
    // its result. A path to a file that exists but cannot be run ends in an error instead, so the
    // two must not be swapped.
    process_video_task({input.string(), output.string(), params, std::move(encoder)},
                       [&](const JobStatus& record) {
                           result.records.push_back(record);
                           return true;
                       },
                       options);
    return result;
}

// Without an encoder the intermediate is the result.
class RenderJobRun : public ::testing::Test {
protected:
    // GoogleTest builds a new fixture object for each test, so tests can reuse names such as
    // clip.mp4 without meeting each other's files.
    TempDir dir;
};

// Pins the arithmetic that the other tests lean on: the quotient is taken in floating point,
// multiplied by 100 and cut towards zero. 29/100 is stored slightly below 0.29, so it gives 28,
// where whole-number arithmetic would give 29.
TEST(JobProgress, DividesFirstThenTruncates) {
    struct Case {
        long long done, total, progress;
    };
    // Progress is not clamped: 130 of 100 gives 130, and a total of -1 gives -300. A total of 0
    // gives 0 rather than a division by zero, and a tiny negative quotient truncates to 0.
    const Case cases[] = {{29, 100, 28}, {57, 100, 56}, {1, 3, 33},     {120, 120, 100},
                          {121, 120, 100}, {130, 100, 130}, {5, 0, 0},  {0, 10, 0},
                          {3, -1, -300},   {1, -192153584101141LL, 0}};
    for (const auto& c : cases)
        EXPECT_EQ(job_progress(c.done, c.total), c.progress) << c.done << "/" << c.total;
}

TEST_F(RenderJobRun, WritesOneRecordPerFrameThenEncodesAndCompletes) {
    fs::path clip = dir / "clip.mp4";
    make_clip(clip, {.width = 64, .height = 48, .frames = 100, .fps = "25", .codec = "mpeg4"});
    fs::path output = dir / "job_lineboil.mp4";

    Rendered result = render(clip, output);

    // 100 frame records, then the encoding record and the final one. This is an ASSERT because the
    // fixed indexes below would otherwise read past the end of the vector.
    ASSERT_EQ(result.records.size(), 102u);
    for (int n = 1; n <= 100; ++n) {
        const JobStatus& r = result.records[n - 1];
        EXPECT_EQ(r.status, JobState::processing);
        EXPECT_EQ(r.message, "Frame " + std::to_string(n) + "/100");
        EXPECT_FALSE(r.output_path);
    }
    EXPECT_EQ(result.records[0].progress, 1);
    EXPECT_EQ(result.records[28].progress, 28);  // frame 29
    EXPECT_EQ(result.records[56].progress, 56);  // frame 57
    EXPECT_EQ(result.records[99].progress, 100);
    // The encoding record is reported even though no encoder runs, and it carries no output path
    // yet.
    EXPECT_EQ(result.records[100],
              (JobStatus{JobState::processing, 100, "Encoding for web...", std::nullopt}));
    // The expected size is read from the finished file, so the record must hold the size after the
    // last byte was written.
    EXPECT_EQ(result.records[101], (JobStatus{JobState::complete, 100, "Complete!", output.string(),
                                              static_cast<long long>(fs::file_size(output))}));

    VideoInfo info = probe_video(output);
    ASSERT_TRUE(info.video);
    // Still the intermediate's codec, which shows that no final encode took place.
    EXPECT_EQ(info.video->codec, "mpeg4");
    EXPECT_EQ(info.video->frames, 100);
    EXPECT_FALSE(info.audio);
}

TEST_F(RenderJobRun, StatusReadersSeeWholeRecordsWhileTheJobRuns) {
    fs::path clip = dir / "clip.mp4";
    make_clip(clip, {.width = 64, .height = 48, .frames = 60, .codec = "mpeg4"});
    const std::string job_id = "job";
    Registry<JobStatus> processing_status;
    // The poller dereferences what it gets without a check, so a record must be in place before
    // the thread starts.
    processing_status.put(job_id, starting_record());

    std::atomic<bool> done{false};
    // Needs no lock: only the poller writes to it, and this thread reads it after the join.
    std::vector<std::string> problems;
    std::thread poller([&] {
        while (!done) {
            // The record is copied once, so the checks below compare fields of a single read and
            // not of several.
            JobStatus r = *processing_status.get(job_id);
            // A record counts as torn until its fields are shown to agree. An error status matches
            // neither branch and is therefore reported as a problem too.
            bool whole = false;
            if (r.status == JobState::processing && !r.output_path) {
                if (r.message == "Starting..." || r.message == "Encoding for web...") whole = true;
                else if (r.message.rfind("Frame ", 0) == 0) {
                    // Skips the six characters of "Frame ", and stoi stops at the slash: "Frame
                    // 30/60" gives 30, for which the progress must be 50.
                    int n = std::stoi(r.message.substr(6));
                    whole = r.message == "Frame " + std::to_string(n) + "/60" &&
                            r.progress == job_progress(n, 60);
                }
            } else if (r.status == JobState::complete) {
                whole = r.progress == 100 && r.message == "Complete!" && r.output_path;
            }
            if (!whole) problems.push_back(status_json(r).dump());
            std::this_thread::yield();
        }
    });
    process_video_task({clip.string(), (dir / "out.mp4").string(), EffectParams{}, std::nullopt},
                       [&](const JobStatus& record) {
                           processing_status.put(job_id, record);
                           return true;
                       });
    done = true;
    poller.join();
    // The message is evaluated only when the expectation fails, so front() is not called on an
    // empty vector.
    EXPECT_TRUE(problems.empty()) << problems.front();
    // The poller may stop before it sees the last record, so the final state is checked here.
    EXPECT_EQ(processing_status.get(job_id)->status, JobState::complete);
}

TEST_F(RenderJobRun, FramesComeOutInOrderWhateverTheNumberOfWorkers) {
    fs::path clip = dir / "clip.mp4";
    make_clip(clip, {.width = 96, .height = 64, .frames = 40, .pattern = "testsrc2", .codec = "mpeg4"});
    EffectParams params;
    // Noise makes the comparison stricter: it has to come out the same for a frame however the
    // frames are shared among workers.
    params.noise_type = NoiseType::static_noise;
    params.noise_intensity = 0.2;
    params.ca_red = 2;

    render(clip, dir / "one.mp4", params, 1);
    render(clip, dir / "five.mp4", params, 5);
    std::vector<cv::Mat> one = decode_frames(dir / "one.mp4");
    std::vector<cv::Mat> five = decode_frames(dir / "five.mp4");
    ASSERT_EQ(one.size(), 40u);
    ASSERT_EQ(five.size(), 40u);
    // An infinity norm of 0 means that no channel of any pixel differs. The size checks above keep
    // both indexes in range.
    for (std::size_t i = 0; i < one.size(); ++i)
        EXPECT_EQ(cv::norm(one[i], five[i], cv::NORM_INF), 0) << "frame " << i;
}

TEST_F(RenderJobRun, UnreadableInputEndsWithCannotOpenVideo) {
    fs::path text = dir / "notes_input.mp4";
    write_file(text, "this is not a video\n");
    fs::path output = dir / "job_lineboil.mp4";
    Rendered result = render(text, output);
    // The failure comes before any frame or encoding record, so the error stands alone.
    ASSERT_EQ(result.records.size(), 1u);
    EXPECT_EQ(result.records[0], (JobStatus{JobState::error, 0, "Cannot open video", std::nullopt}));
    EXPECT_FALSE(fs::exists(output));
}

TEST_F(RenderJobRun, FailuresEndInErrorRecords) {
    fs::path clip = dir / "clip.mp4";
    make_clip(clip, {.width = 64, .height = 48, .frames = 10, .codec = "mpeg4"});
    struct Case {
        const char* name;
        EffectParams params;
        fs::path output;
    };
    EffectParams hold_zero;
    hold_zero.hold = 0;
    EffectParams no_variations;
    no_variations.variations = 0;
    // The clip itself is readable in these cases; the failure comes from a setting of zero or from
    // an output that cannot be created.
    const Case cases[] = {
        {"hold 0", hold_zero, dir / "a.mp4"},
        {"variations 0", no_variations, dir / "b.mp4"},
        {"output folder missing", EffectParams{}, dir / "missing" / "c.mp4"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rendered result = render(clip, c.output, c.params);
        ASSERT_FALSE(result.records.empty());
        const JobStatus& last = result.records.back();
        EXPECT_EQ(last.status, JobState::error);
        EXPECT_EQ(last.progress, 0);
        // Searching from position 0 makes this a prefix test. The prefix is 7 characters long, so
        // the size check below demands some text after it.
        EXPECT_EQ(last.message.rfind("Error: ", 0), 0u) << last.message;
        EXPECT_GT(last.message.size(), 7u);
        EXPECT_FALSE(last.output_path);
        EXPECT_EQ(result.records.size(), 1u) << "no frame is reported before the failure";
    }
}

TEST_F(RenderJobRun, EncoderThatCannotRunFailsAfterAllFrames) {
    fs::path clip = dir / "clip.mp4";
    make_clip(clip, {.width = 64, .height = 48, .frames = 12, .codec = "mpeg4"});
    fs::path encoder = dir / "ffmpeg";
    write_file(encoder, "#!/bin/sh\nexit 0\n");  // not executable
    fs::path output = dir / "job_lineboil.mp4";

    Rendered result = render(clip, output, {}, 0, encoder.string());
    // 12 frame records, the encoding record, then the error, whose progress drops back to 0.
    ASSERT_EQ(result.records.size(), 14u);
    EXPECT_EQ(result.records[11].message, "Frame 12/12");
    EXPECT_EQ(result.records[12].message, "Encoding for web...");
    EXPECT_EQ(result.records[13].status, JobState::error);
    EXPECT_EQ(result.records[13].progress, 0);
    EXPECT_NE(result.records[13].message.find("Permission denied"), std::string::npos)
        << result.records[13].message;
    EXPECT_EQ(probe_video(output).video->frames, 12);  // the intermediate stays
}

// Program streams are counted from their duration, which falls short here:
// the loop runs on past the reported count until reading fails.
TEST_F(RenderJobRun, ReadsPastAFrameCountThatIsTooLow) {
    fs::path clip = dir / "clip.mpg";
    RunResult made = run({ffmpeg_program(), "-nostdin", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                          "testsrc=size=64x48:rate=25", "-frames:v", "20", clip.string()});
    ASSERT_EQ(made.exit_code, 0) << made.err;
    // Asks OpenCV for the count it reports for this clip, since the expected messages and progress
    // depend on it.
    int reported = static_cast<int>(cv::VideoCapture(clip.string()).get(cv::CAP_PROP_FRAME_COUNT));
    // With a count of 20 or more there is nothing to read past, and a count of 0 or less cannot
    // give a progress above 100.
    if (reported >= 20 || reported <= 0) GTEST_SKIP() << "this decoder reports " << reported << " frames";

    Rendered result = render(clip, dir / "out.mp4");
    ASSERT_EQ(result.records.size(), 22u);
    // Index 19 is frame 20. Were 18 frames reported, its message would be "Frame 20/18" and its
    // progress 111.
    const JobStatus& past = result.records[19];
    EXPECT_EQ(past.message, "Frame 20/" + std::to_string(reported));
    EXPECT_EQ(past.progress, job_progress(20, reported));
    EXPECT_GT(past.progress, 100);
    EXPECT_EQ(result.records[20].message, "Encoding for web...");
    // The encoding record repeats the last frame's progress instead of being set to 100.
    EXPECT_EQ(result.records[20].progress, past.progress);
    EXPECT_EQ(result.records[21].status, JobState::complete);
}

}  // namespace
}  // namespace qm::test

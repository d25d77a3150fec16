// The render job with a real encoder: frames streamed into one encoder, each
// output format's streams, the source's audio, and the way back to the
// intermediate when the encoder fails.
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include "effects/chain.h"
#include "effects/settings.h"
#include "tests/support/media.h"
#include "tests/support/process.h"
#include "tests/support/video_probe.h"
#include "video/render_job.h"

namespace qm::test {
namespace {
namespace fs = std::filesystem;

constexpr int FRAMES = 20;

std::string real_ffmpeg() {
    static const std::string path = [] {
        std::string out = run({"/bin/sh", "-c", "command -v ffmpeg"}).out;
        out.erase(out.find_last_not_of('\n') + 1);
        return out;
    }();
    return path;
}

struct Rendered {
    std::vector<JobStatus> records;
    const JobStatus& last() const { return records.back(); }
};

Rendered render(const RenderJob& job, RenderOptions options = {}) {
    Rendered result;
    process_video_task(job, [&](const JobStatus& record) {
        result.records.push_back(record);
        return true;
    }, options);
    return result;
}

// The chain's own frames for a clip: what an encoder is given.
std::vector<cv::Mat> effect_frames(const fs::path& clip, const EffectParams& params) {
    std::vector<cv::Mat> source = decode_frames(clip);
    const int h = source.at(0).rows, w = source.at(0).cols;
    const BoilMaps maps = make_boil_maps(h, w, params);
    std::vector<cv::Mat> out;
    for (std::size_t i = 0; i < source.size(); ++i)
        out.push_back(apply_frame_effects(source[i], static_cast<int>(i), params, maps, h, w, FALLBACK_FRAME_RATE));
    return out;
}

// Mean PSNR of the brightness of two frame sequences (colour is halved in
// both ways of encoding alike).
double mean_luma_psnr(const std::vector<cv::Mat>& a, const std::vector<cv::Mat>& b) {
    EXPECT_EQ(a.size(), b.size());
    double sum = 0;
    const std::size_t n = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < n; ++i) {
        cv::Mat ya, yb;
        cv::cvtColor(a[i], ya, cv::COLOR_BGR2GRAY);
        cv::cvtColor(b[i], yb, cv::COLOR_BGR2GRAY);
        sum += cv::PSNR(ya, yb);
    }
    return n ? sum / static_cast<double>(n) : 0.0;
}

// The loop count of a GIF's NETSCAPE2.0 block, or nothing without one.
std::optional<int> gif_loop_count(const fs::path& file) {
    const std::string bytes = read_file(file);
    const auto at = bytes.find("NETSCAPE2.0");
    if (at == std::string::npos || at + 16 > bytes.size()) return std::nullopt;
    const auto lo = static_cast<unsigned char>(bytes[at + 13]);
    const auto hi = static_cast<unsigned char>(bytes[at + 14]);
    return lo | (hi << 8);
}

void write_script(const fs::path& path, const std::string& body) {
    write_file(path, "#!/bin/sh\n" + body + "\n");
    fs::permissions(path, fs::perms(0755));
}

class StreamedRender : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        media = new TempDir();
        make_clip(*media / "tone.mp4",
                  {.width = 128, .height = 96, .frames = FRAMES, .audio = true, .pattern = "testsrc2"});
        make_clip(*media / "silent.mp4", {.width = 128, .height = 96, .frames = FRAMES, .pattern = "testsrc2"});
        make_clip(*media / "larger.mp4", {.width = 320, .height = 240, .frames = FRAMES, .pattern = "testsrc2"});
    }
    static void TearDownTestSuite() { delete media; }

    RenderJob job(const std::string& clip, const char* format = "mp4") const {
        RenderJob j;
        j.input_path = (*media / clip).string();
        const OutputFormat* f = find_output_format(format);
        j.output_path = (dir / (std::string("job_lineboil") + f->extension)).string();
        j.encoder = real_ffmpeg();
        j.format = f;
        return j;
    }

    // Only the finished file is left beside the output.
    void expect_only_output(const RenderJob& j) const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(dir.path()))
            names.push_back(entry.path().filename().string());
        EXPECT_EQ(names, std::vector<std::string>{fs::path(j.output_path).filename().string()});
    }

    static TempDir* media;
    TempDir dir;
};
TempDir* StreamedRender::media = nullptr;

TEST_F(StreamedRender, EachFormatHasItsStreams) {
    struct Case {
        const char* format;
        const char* codec;
        const char* pix_fmt;
        const char* audio;  // codec of the audio from a source with a tone, or none
    };
    const Case cases[] = {
        {"mp4", "h264", "yuv420p", "aac"},
        {"webm", "vp9", "yuv420p", "opus"},
        {"mov", "prores", "yuv422p10le", "pcm_s16le"},
        {"gif", "gif", "bgra", nullptr},  // as the GIF decoder delivers the palette colours
    };
    for (const auto& c : cases) {
        for (const char* clip : {"tone.mp4", "silent.mp4"}) {
            SCOPED_TRACE(std::string(c.format) + " from " + clip);
            const RenderJob j = job(clip, c.format);
            Rendered r = render(j);
            ASSERT_EQ(r.last(), (JobStatus{JobState::complete, 100, "Complete!", j.output_path,
                                           static_cast<long long>(fs::file_size(j.output_path))}));
            EXPECT_EQ(r.records.size(), FRAMES + 2u);  // a record per frame, finishing, complete
            EXPECT_EQ(r.records[FRAMES].message, "Encoding for web...");
            VideoInfo info = probe_video(j.output_path);
            ASSERT_TRUE(info.video);
            EXPECT_EQ(info.video->codec, c.codec);
            EXPECT_EQ(info.video->pix_fmt, c.pix_fmt);
            EXPECT_EQ(info.video->frames, FRAMES);
            const bool audio = c.audio && std::string(clip) == "tone.mp4";
            ASSERT_EQ(info.audio.has_value(), audio);
            if (audio) {
                EXPECT_EQ(info.audio->codec, c.audio);
            }
            if (std::string(c.format) == "gif") {
                EXPECT_EQ(gif_loop_count(j.output_path), 0) << "loops forever";
            }
            if (std::string(c.format) == "mp4") {
                auto boxes = top_level_boxes(j.output_path);
                EXPECT_LT(std::find(boxes.begin(), boxes.end(), "moov"),
                          std::find(boxes.begin(), boxes.end(), "mdat"));
            }
            expect_only_output(j);
            fs::remove(j.output_path);
        }
    }
}

// One encode from the chain's frames keeps more of them than the "mp4v"
// intermediate followed by the final encode.
TEST_F(StreamedRender, OneEncodeIsCloserToTheEffectFramesThanTheIntermediate) {
    const auto with = [](std::initializer_list<std::pair<const char*, const char*>> values) {
        EffectParams p;
        for (const auto& [name, value] : values) set_from_text(*find_setting(name), p, value);
        return p;
    };
    const EffectParams settings[] = {
        EffectParams{},
        with({{"noise_type", "grain_fine"}, {"noise_intensity", "0.2"}}),
        with({{"ca_red", "3"}, {"ca_blue", "-3"}, {"ca_blur", "1"}, {"wave_type", "sine"}}),
    };
    for (const EffectParams& params : settings) {
        SCOPED_TRACE(value_text(*find_setting("noise_type"), params) + " " +
                     value_text(*find_setting("wave_type"), params));
        RenderJob j = job("larger.mp4");
        j.params = params;
        ASSERT_EQ(render(j).last().status, JobState::complete);
        const double one_encode = mean_luma_psnr(decode_frames(j.output_path), effect_frames(j.input_path, params));

        RenderOptions old_way;
        old_way.stream_to_encoder = false;
        ASSERT_EQ(render(j, old_way).last().status, JobState::complete);
        EXPECT_EQ(probe_video(j.output_path).video->codec, "h264");
        const double intermediate = mean_luma_psnr(decode_frames(j.output_path), effect_frames(j.input_path, params));
        EXPECT_GT(one_encode, intermediate + 0.3) << one_encode << " dB vs " << intermediate << " dB";
    }
}

// Audio that cannot be decoded leaves the video alone, as does no audio.
TEST_F(StreamedRender, ASourceWithBrokenAudioGivesTheVideoAlone) {
    // An audio track of a codec that nobody knows: the picture reads as
    // usual, the sound cannot be decoded.
    const fs::path clip = dir / "broken.mkv";
    RunResult made = run({ffmpeg_program(), "-nostdin", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                          "testsrc2=size=128x96:rate=25", "-f", "lavfi", "-i",
                          "sine=frequency=440:duration=2", "-frames:v", std::to_string(FRAMES),
                          "-c:v", "libx264", "-pix_fmt", "yuv420p", "-c:a", "pcm_s16le", clip.string()});
    ASSERT_EQ(made.exit_code, 0) << made.err;
    std::string bytes = read_file(clip);
    const auto codec = bytes.find("A_PCM/INT/LIT");
    ASSERT_NE(codec, std::string::npos);
    bytes.replace(codec, 13, "A_QMX/INT/LIT");
    const fs::path broken = dir.path().parent_path() / (dir.path().filename().string() + "-broken.mkv");
    write_file(broken, bytes);
    fs::remove(clip);
    ASSERT_NE(run({ffmpeg_program(), "-nostdin", "-v", "error", "-i", broken.string(), "-map", "0:a",
                   "-f", "null", "-"}).exit_code, 0) << "the audio must not decode";

    RenderJob j = job("silent.mp4");
    j.input_path = broken.string();
    Rendered r = render(j);
    fs::remove(broken);
    ASSERT_EQ(r.last().status, JobState::complete) << r.last().message;
    VideoInfo info = probe_video(j.output_path);
    ASSERT_TRUE(info.video);
    EXPECT_EQ(info.video->frames, FRAMES);
    EXPECT_FALSE(info.audio);
    expect_only_output(j);
}

// An encoder that takes part of the frames and dies: the MP4 is made again
// from the first frame, with the source's audio encoded apart, and when that
// encoder dies too, through the intermediate and its final encode.
TEST_F(StreamedRender, AnEncoderThatDiesWhileFramesStreamFallsBackToTheIntermediate) {
    const fs::path encoder = dir.path().parent_path() / (dir.path().filename().string() + "-ffmpeg");
    write_script(encoder, "case \"$*\" in\n"
                          "  *rawvideo*) head -c 50000 > /dev/null; exit 1 ;;\n"
                          "  *) exec " + real_ffmpeg() + " \"$@\" ;;\n"
                          "esac");
    RenderJob j = job("tone.mp4");
    j.encoder = encoder.string();
    Rendered r = render(j);
    fs::remove(encoder);
    ASSERT_EQ(r.last(), (JobStatus{JobState::complete, 100, "Complete!", j.output_path,
                                   static_cast<long long>(fs::file_size(j.output_path))}));
    // The frames were rendered again from the first, twice.
    const auto firsts = std::count_if(r.records.begin(), r.records.end(),
                                      [](const JobStatus& s) { return s.message == "Frame 1/20"; });
    EXPECT_EQ(firsts, 3);
    VideoInfo info = probe_video(j.output_path);
    ASSERT_TRUE(info.video);
    EXPECT_EQ(info.video->codec, "h264");
    EXPECT_EQ(info.video->frames, FRAMES);
    EXPECT_TRUE(info.audio);
    expect_only_output(j);

    // Formats other than MP4 need the encoder itself.
    RenderJob webm = job("tone.mp4", "webm");
    webm.encoder = encoder.string();
    write_script(encoder, "head -c 50000 > /dev/null; exit 1");
    Rendered failed = render(webm);
    fs::remove(encoder);
    EXPECT_EQ(failed.last().status, JobState::error);
    EXPECT_FALSE(fs::exists(webm.output_path));
}

// The source's audio goes into the frames' own encoder: one encoder run
// makes the MP4, its sound as long as its picture. An encoder that cannot
// take the audio beside the frames fails the first run; the frames are then
// rendered again with the audio encoded apart and added to them.
TEST_F(StreamedRender, TheAudioIsEncodedWithTheFramesOrElseApart) {
    const fs::path encoder = dir.path().parent_path() / (dir.path().filename().string() + "-ffmpeg");
    const fs::path calls = dir.path().parent_path() / (dir.path().filename().string() + "-calls");
    const struct {
        const char* name;
        const char* refuse;  // the arguments of the run that fails at once
        int runs_of_frames;
        std::size_t encoder_runs;
    } cases[] = {
        {"with the frames", "", 1, 1},
        // The frames' two encoders, the audio's, and the step that adds it.
        {"apart", "*rawvideo*1:a:0*", 2, 4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(calls);
        write_script(encoder, "echo \"$*\" >> '" + calls.string() + "'\n" +
                                  (std::string(c.refuse).empty() ? std::string()
                                                                 : std::string("case \"$*\" in ") + c.refuse +
                                                                       ") head -c 50000 > /dev/null; exit 1 ;; esac\n") +
                                  "exec " + real_ffmpeg() + " \"$@\"");
        RenderJob j = job("tone.mp4");
        j.encoder = encoder.string();
        Rendered r = render(j);
        ASSERT_EQ(r.last().status, JobState::complete) << r.last().message;
        const auto firsts = std::count_if(r.records.begin(), r.records.end(),
                                          [](const JobStatus& s) { return s.message == "Frame 1/20"; });
        EXPECT_EQ(firsts, c.runs_of_frames);
        std::vector<std::string> lines;
        std::istringstream in(read_file(calls));
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        EXPECT_EQ(lines.size(), c.encoder_runs) << read_file(calls);
        VideoInfo info = probe_video(j.output_path);
        ASSERT_TRUE(info.video);
        ASSERT_TRUE(info.audio);
        EXPECT_EQ(info.video->frames, FRAMES);
        EXPECT_EQ(info.audio->codec, "aac");
        const RunResult durations = run({ffprobe_program(), "-v", "error", "-show_entries", "stream=duration",
                                         "-of", "csv=p=0", j.output_path});
        std::istringstream streams(durations.out);
        double video = 0, audio = 0;
        streams >> video >> audio;
        EXPECT_NEAR(audio, video, 1.0 / 25 + 0.03) << durations.out;
        expect_only_output(j);
        fs::remove(j.output_path);
    }
    fs::remove(encoder);
    fs::remove(calls);
}

TEST_F(StreamedRender, AStopRequestEndsTheJobAndItsEncoderAndRemovesItsFiles) {
    const fs::path pid_file = dir.path().parent_path() / (dir.path().filename().string() + "-pid");
    const fs::path encoder = dir.path().parent_path() / (dir.path().filename().string() + "-ffmpeg");
    struct Case {
        const char* name;
        std::string script;
        bool finishing;  // stopped while the file is finished, else while frames stream
    };
    const Case cases[] = {
        {"while frames stream",
         "echo $$ > '" + pid_file.string() + "'\nexec " + real_ffmpeg() + " \"$@\"", false},
        {"while the file is finished",
         // The frames' encoder, which takes the audio too, has made the
         // file and holds on to be stopped (where the audio is encoded
         // apart, the step that makes the file of both does).
         "case \"$*\" in\n  *rawvideo*-an*|*-vn*) exec " + real_ffmpeg() + " \"$@\" ;;\n"
         "  *rawvideo*) " + real_ffmpeg() + " \"$@\" || exit 1 ;;\nesac\n"
         "echo $$ > '" + pid_file.string() + "'; exec sleep 60",
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(pid_file);
        write_script(encoder, c.script);
        RenderJob j = job("tone.mp4");
        j.encoder = encoder.string();
        std::stop_source stop;
        RenderOptions options;
        options.stop = stop.get_token();
        std::vector<JobStatus> records;
        std::mutex mutex;
        // The stop comes from another thread, as the runner's does, once the
        // encoder of the phase runs (and, for frames, a few have gone in).
        std::thread stopper([&] {
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
            while (std::chrono::steady_clock::now() < deadline) {
                bool ready = fs::exists(pid_file) && !read_file(pid_file).empty();
                {
                    std::lock_guard lock(mutex);
                    if (!c.finishing) ready = ready && records.size() >= 3;
                }
                if (ready) break;
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
            stop.request_stop();
        });
        process_video_task(j, [&](const JobStatus& record) {
            std::size_t count = 0;
            {
                std::lock_guard lock(mutex);
                records.push_back(record);
                count = records.size();
            }
            // While frames stream, the job holds at its third record until
            // the stop is requested: a short clip would otherwise be through
            // its frames before a busy machine lets the stopper run.
            while (!c.finishing && count == 3 && !stop.stop_requested())
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            return true;
        }, options);
        stopper.join();
        ASSERT_FALSE(records.empty());
        EXPECT_EQ(records.back().status, JobState::processing) << "no record after the stop";
        EXPECT_EQ(records.back().message == "Encoding for web...", c.finishing) << records.back().message;
        ASSERT_TRUE(fs::exists(pid_file));
        const pid_t child = std::stoi(read_file(pid_file));
        EXPECT_NE(::kill(child, 0), 0) << "the encoder " << child << " still runs";
        EXPECT_TRUE(fs::is_empty(dir.path())) << "partial files stay";
    }
    fs::remove(encoder);
    fs::remove(pid_file);
}

}  // namespace
}  // namespace qm::test

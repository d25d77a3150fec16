// Export settings: the rules for size, rate and range, every output format
// at each quality, size and rate as ffprobe reads the files, the frames as a
// direct scale of the lossless render, and the sticker targets on a 1080p
// clip with grain.
#include <algorithm>
#include <cmath>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "effects/settings.h"
#include "tests/support/alpha_media.h"
#include "tests/support/media.h"
#include "tests/support/process.h"
#include "tests/support/video_probe.h"
#include "video/export_options.h"
#include "video/frame_decoder.h"
#include "video/output_formats.h"
#include "video/render_job.h"

namespace qm::test {
namespace {
namespace fs = std::filesystem;
using nlohmann::json;

// A pure table test: each row goes straight to output_frame_size, and no clip is rendered. The
// other side is long side times the ratio, rounded once: 362 * 480 / 642 is 270.65, which gives
// 271, or 270 where even sizes are asked. Rounding 271 a second time, half up, would give 272.
TEST(ExportRules, OutputSizeKeepsTheAspectNeverEnlargesAndIsEvenWhereAsked) {
    struct Case {
        // A long_side of 0 asks for the source's own size, and that case skips the even rounding
        // too: 33x25 comes back unchanged although even is set.
        int w, h, long_side;
        bool even, enlarge;
        FrameSize expected;
    };
    const Case cases[] = {
        {1920, 1080, 0, true, false, {1920, 1080}},      // source
        {1920, 1080, 720, true, false, {720, 406}},      // 405 rounds to the nearest even
        {1920, 1080, 720, false, false, {720, 405}},
        {1080, 1920, 480, false, false, {270, 480}},     // portrait: the height is the long side
        {642, 362, 480, false, false, {480, 271}},
        {642, 362, 480, true, false, {480, 270}},
        {320, 240, 480, true, false, {320, 240}},        // never enlarged
        {320, 240, 512, true, true, {512, 384}},         // a target's size is fixed
        {33, 25, 0, true, false, {33, 25}},              // the source's own size stays as it is
        {4000, 10, 320, true, false, {320, 2}},          // at least two pixels
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h) + " to " + std::to_string(c.long_side));
        EXPECT_EQ(output_frame_size(c.w, c.h, c.long_side, c.even, c.enlarge), c.expected);
    }
}

// Output frame k is source frame first + floor(k * source / rate). From 25 to 10 the step is 2.5,
// so 0, 2.5, 5, 7.5 and 10 give 0, 2, 5, 7 and 10.
TEST(ExportRules, FramesAreTakenEvenlyAndKeepTheirIndex) {
    struct Case {
        double source, out;
        long long first;
        std::vector<long long> kept;  // the first kept frames
        long long count_of_60;        // output frames from 60 source frames
    };
    // The counts round up, because a last output frame that starts inside the 60 source frames is
    // still kept. From 30000/1001 to 24, k = 48 lands on 59.94, so source frame 59 is the 49th
    // output frame.
    const Case cases[] = {
        {30, 15, 0, {0, 2, 4, 6}, 30},
        {25, 10, 0, {0, 2, 5, 7, 10}, 24},
        {30, 30, 5, {5, 6, 7, 8}, 60},
        {25, 30, 0, {0, 1, 2, 3}, 60},  // never above the source: every frame
        {30000.0 / 1001, 24, 0, {0, 1, 2, 3, 4, 6}, 49},  // 48.05 output frames' worth
        {60, 24, 10, {10, 12, 15, 17, 20}, 24},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.source) + " to " + std::to_string(c.out));
        const FrameSelection selection(c.first, c.source, output_rate(c.source, static_cast<int>(c.out)));
        std::vector<long long> kept;
        // The search starts at 0 and not at c.first, so the row that starts at 5 also shows that
        // frames 0 to 4 are refused; otherwise they would head the list.
        for (long long i = 0; kept.size() < c.kept.size(); ++i)
            if (selection.keeps(i)) kept.push_back(i);
        EXPECT_EQ(kept, c.kept);
        EXPECT_EQ(selection.output_count(60), c.count_of_60);
        // Counts the kept frames one by one over the same 60, so that output_count's closed result
        // and keeps() cannot drift apart.
        long long counted = 0;
        for (long long i = c.first; i < c.first + 60; ++i) counted += selection.keeps(i);
        EXPECT_EQ(counted, c.count_of_60);
        // Asks from the gap before the second kept frame where there is one: for 30 to 15,
        // next_kept(1) must be 2. Without a gap it asks from the kept frame itself, which must be
        // returned, so the argument counts as a candidate.
        EXPECT_EQ(selection.next_kept(c.kept[1] - 1 > c.kept[0] ? c.kept[1] - 1 : c.kept[1]), c.kept[1]);
    }
    // Zero means the source's rate, and a wish above the source gives the source's exact rate: 30
    // asked of 30000/1001 stays 30000/1001 and is not rounded to 30. The comparisons are exact on
    // purpose of that rule.
    EXPECT_EQ(output_rate(30, 0), 30);
    EXPECT_EQ(output_rate(30000.0 / 1001, 30), 30000.0 / 1001);
    EXPECT_EQ(output_rate(50, 24), 24);
}

// read_export_json returns an empty string when it accepts the request and the reason when it
// refuses. Here fps comes as the string "15" while size comes as a number, and both end as
// integers.
TEST(ExportRules, RequestMembersAreReadOrRefusedWithTheReason) {
    ExportRequest out;
    EXPECT_EQ(read_export_json(json{{"quality", "small"}, {"size", 720}, {"fps", "15"},
                                    {"range", {10, 40}}, {"target", "discord_sticker"}},
                               out),
              "");
    EXPECT_EQ(out.options.quality, Quality::small);
    EXPECT_EQ(out.options.long_side, 720);
    EXPECT_EQ(out.options.fps, 15);
    EXPECT_EQ(out.range, std::make_pair(10LL, 40LL));
    // Fatal, because the next line dereferences the target.
    ASSERT_NE(out.options.target, nullptr);
    EXPECT_STREQ(out.options.target->format, "apng");

    // "source" and a null range must leave the options equal to default ones, so spelling out the
    // defaults and leaving the members out mean the same request.
    ExportRequest source;
    EXPECT_EQ(read_export_json(json{{"size", "source"}, {"fps", "source"}, {"range", nullptr}}, source), "");
    EXPECT_EQ(source.options, ExportOptions{});

    // The messages are compared whole, including the offending value as compact JSON and the order
    // of the permitted values, so adding a size or a rate changes the expected text here. The
    // range [5,5] is refused because its end is exclusive, which makes it empty.
    const std::pair<json, std::string> refused[] = {
        {json{{"quality", "best"}}, "quality: \"best\" is not one of high, standard, small"},
        {json{{"size", 600}}, "size: 600 is not one of source, 2160, 1440, 1080, 720, 480, 512, 320"},
        {json{{"fps", 60}}, "fps: 60 is not one of source, 30, 25, 24, 15, 12, 10"},
        {json{{"range", {5, 5}}}, "range: [5,5] is not [start, end] in frames with 0 <= start < end"},
        {json{{"range", {-1, 5}}}, "range: [-1,5] is not [start, end] in frames with 0 <= start < end"},
        {json{{"range", "0:5"}}, "range: \"0:5\" is not [start, end] in frames with 0 <= start < end"},
        {json{{"target", "tiktok"}}, "target: \"tiktok\" is not one of telegram_sticker, discord_sticker"},
    };
    for (const auto& [body, message] : refused) {
        // A new request for each row, so nothing read from one body can carry over into the next.
        ExportRequest r;
        EXPECT_EQ(read_export_json(body, r), message) << body.dump();
    }
}

TEST(ExportRules, TheGrainTuningIsUsedBelowHighWhenTheNoiseIsOn) {
    const OutputFormat& mp4 = *find_output_format("mp4");
    // Looks for the bare word "grain" anywhere among the arguments, without tying it to the option
    // before it.
    const auto tuned = [](const EncodeRecipe& r) {
        return std::find(r.video_args.begin(), r.video_args.end(), "grain") != r.video_args.end();
    };
    // At high quality the recipe is the format's own argument list untouched, even with the noise
    // on, which is the third argument.
    EXPECT_EQ(encode_recipe(mp4, Quality::high, true).video_args, mp4.video_args);
    EXPECT_TRUE(tuned(encode_recipe(mp4, Quality::standard, true)));
    EXPECT_TRUE(tuned(encode_recipe(mp4, Quality::small, true)));
    EXPECT_FALSE(tuned(encode_recipe(mp4, Quality::small, false)));
    EXPECT_FALSE(tuned(encode_recipe(*find_output_format("webm"), Quality::small, true)));
    // A GIF needs a palette at high quality already, while an animated PNG takes one at small and
    // does without it at high.
    EXPECT_TRUE(encode_recipe(*find_output_format("gif"), Quality::high, false).uses_palette());
    EXPECT_FALSE(encode_recipe(*find_output_format("apng"), Quality::high, false).uses_palette());
    EXPECT_TRUE(encode_recipe(*find_output_format("apng"), Quality::small, false).uses_palette());
}

// ---------------------------------------------------------------------------
// Renders

struct Probed {
    // The zeros double as "not found": probe() reads a nonzero width as a sign that the video
    // stream has been taken.
    int width = 0, height = 0;
    long long frames = 0;
    double duration = 0;
    bool audio = false;
    std::string codec;
};

// Runs ffprobe twice, first for the streams and then for the video's packets, from which it works
// out the duration. A failure of the first run throws; a file without usable packets gets a
// duration of 0.
Probed probe(const fs::path& file) {
    // With -count_frames ffprobe decodes the stream and counts, so nb_read_frames is what can
    // really be read and not what the container claims.
    RunResult r = run({ffprobe_program(), "-v", "error", "-count_frames", "-show_entries",
                       "stream=codec_type,codec_name,width,height,nb_read_frames:format=duration",
                       "-of", "json", file.string()});
    if (r.exit_code != 0) throw std::runtime_error("ffprobe failed on " + file.string() + ": " + r.err);
    const json j = json::parse(r.out);
    Probed p;
    for (const auto& s : j.value("streams", json::array())) {
        if (s.value("codec_type", "") == "audio") p.audio = true;
        // Takes the first video stream only; the width set below closes the door to later ones.
        if (s.value("codec_type", "") != "video" || p.width) continue;
        p.codec = s.value("codec_name", "");
        p.width = s.value("width", 0);
        p.height = s.value("height", 0);
        // ffprobe writes this count as a JSON string, hence the conversion.
        p.frames = std::stoll(s.value("nb_read_frames", "0"));
    }
    // The video's duration from its packets: an animated PNG's container
    // states none.
    RunResult packets = run({ffprobe_program(), "-v", "error", "-select_streams", "v:0", "-show_entries",
                             "packet=pts_time,duration_time", "-of", "csv=p=0", file.string()});
    std::istringstream lines(packets.out);
    std::string line;
    // A negative first marks that no packet has been seen yet.
    double first = -1, end = 0;
    while (std::getline(lines, line)) {
        const auto comma = line.find(',');
        if (comma == std::string::npos) continue;
        const double pts = std::stod(line.substr(0, comma));
        const double length = std::stod(line.substr(comma + 1));
        if (first < 0) first = pts;
        // Packets come in decoding order, which need not be display order, so the end is the
        // largest seen and not the last. Packets at 0, 0.10 and 0.05, each 0.05 long, end at 0.15.
        end = std::max(end, pts + length);
    }
    p.duration = first < 0 ? 0 : end - first;
    return p;
}

// Every frame of a file as ffmpeg decodes it to BGR.
std::vector<cv::Mat> decode_bgr(const fs::path& file, int w, int h) {
    // Raw video carries no dimensions, so w and h must be the file's real size; with others the
    // bytes would be cut into frames at the wrong places.
    RunResult r = run({ffmpeg_program(), "-nostdin", "-v", "error", "-i", file.string(), "-f",
                       "rawvideo", "-pix_fmt", "bgr24", "pipe:1"});
    if (r.exit_code != 0) throw std::runtime_error("ffmpeg cannot decode " + file.string() + ": " + r.err);
    const std::size_t bytes = static_cast<std::size_t>(w) * h * 3;
    std::vector<cv::Mat> frames;
    // The Mat only borrows r.out's memory, which is gone when the function returns, so each frame
    // is cloned. An incomplete frame at the end is dropped, and the caller's check of the count
    // shows it.
    for (std::size_t at = 0; at + bytes <= r.out.size(); at += bytes)
        frames.push_back(cv::Mat(h, w, CV_8UC3, r.out.data() + at).clone());
    return frames;
}

// The machine's ffmpeg as a path, as the service finds it.
std::string real_ffmpeg() {
    // A static local, so the shell runs once for the whole test program.
    static const std::string path = [] {
        std::string out = run({"/bin/sh", "-c", "command -v ffmpeg"}).out;
        // Cuts the trailing newline. On empty output find_last_not_of gives npos, and npos + 1
        // wraps to 0, so the erase is still valid and the path stays empty.
        out.erase(out.find_last_not_of('\n') + 1);
        return out;
    }();
    return path;
}

// The last status record and where the output was to be written. The file need not exist: after a
// failed render the path is only the intended one.
struct Render {
    JobStatus last;
    fs::path output;
};

// Runs one job and hands back its outcome without judging it, since one test expects an error;
// callers check last.status before they read the output.
Render render_job(const fs::path& clip, const fs::path& dir, const OutputFormat& format,
                  const ExportOptions& out, const EffectParams& params, RenderOptions options = {}) {
    // Numbers the outputs across the whole program, so renders into one folder do not overwrite
    // each other.
    static int count = 0;
    RenderJob job;
    job.input_path = clip.string();
    job.output_path = (dir / ("job" + std::to_string(++count) + format.extension)).string();
    job.params = params;
    job.encoder = real_ffmpeg();
    job.format = &format;
    job.export_options = out;
    Render r;
    process_video_task(job, [&](const JobStatus& record) {
        r.last = record;
        return true;
    }, options);
    r.output = job.output_path;
    return r;
}

EffectParams grain_params(NoiseType type = NoiseType::grain_fine, double intensity = 0.1) {
    EffectParams p;
    p.noise_type = type;
    p.noise_intensity = intensity;
    return p;
}

// The clip and its lossless render are made once and shared, and tests only read them. dir belongs
// to the fixture object, which is new for each test, so outputs do not mix between tests.
class ExportRenders : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        media = new TempDir();
        // At a long side of 480 this size scales to a height of 270.65, so formats that need even
        // sizes and those that don't give different heights. The 24 frames at 30 last 0.8 s.
        make_clip(*media / "clip.mp4", {.width = 642, .height = 362, .frames = 24, .fps = "30",
                                        .audio = true, .pattern = "testsrc2"});
        // The chain's frames at the source's size and rate, losslessly.
        const Render lossless = render_job(*media / "clip.mp4", media->path(), lossless_output_format(), {},
                                           grain_params());
        ASSERT_EQ(lossless.last.status, JobState::complete) << lossless.last.message;
        chain = new std::vector<cv::Mat>(decode_frames(lossless.output));
        ASSERT_EQ(chain->size(), 24u);
    }
    static void TearDownTestSuite() {
        delete chain;
        delete media;
    }
    static TempDir* media;
    static std::vector<cv::Mat>* chain;
    TempDir dir;
};
TempDir* ExportRenders::media = nullptr;
std::vector<cv::Mat>* ExportRenders::chain = nullptr;

// In decibels, where higher means closer.
double psnr(const cv::Mat& a, const cv::Mat& b) { return cv::PSNR(a, b); }

TEST_F(ExportRenders, EachFormatAtEachQualitySizeAndRate) {
    struct Case {
        const char* format;
        Quality quality;
        int long_side, fps;
    };
    std::vector<Case> cases;
    for (const char* format : {"mp4", "webm", "gif", "mov", "apng"}) {
        for (Quality q : {Quality::high, Quality::standard, Quality::small}) cases.push_back({format, q, 0, 0});
        cases.push_back({format, Quality::high, 320, 15});
        cases.push_back({format, Quality::standard, 480, 10});
    }
    // The lossless format is the one case whose scaled frames can be compared exactly.
    cases.push_back({"ffv1", Quality::high, 480, 12});

    std::map<std::string, std::vector<long long>> sizes_by_quality;
    for (const Case& c : cases) {
        const std::string name = std::string(c.format) + " " + std::string(quality_name(c.quality)) + " " +
                                 std::to_string(c.long_side) + " px " + std::to_string(c.fps) + " fps";
        SCOPED_TRACE(name);
        const OutputFormat& format = std::string_view(c.format) == "ffv1" ? lossless_output_format()
                                                                          : *find_output_format(c.format);
        const Render r = render_job(*media / "clip.mp4", dir.path(), format, {c.quality, c.long_side, c.fps, nullptr},
                                    grain_params());
        ASSERT_EQ(r.last.status, JobState::complete) << r.last.message;
        ASSERT_TRUE(r.last.output_bytes.has_value());
        EXPECT_EQ(*r.last.output_bytes, static_cast<long long>(fs::file_size(r.output)));

        const FrameSize size = output_frame_size(642, 362, c.long_side, needs_even_size(format));
        const double rate = c.fps ? c.fps : 30.0;
        // The count rounded up, as in FrameSelection: at 12 fps, 24 * 12 / 30 is 9.6, and (288 +
        // 29) / 30 gives 10.
        const long long frames = c.fps ? (24 * c.fps + 29) / 30 : 24;
        const Probed p = probe(r.output);
        EXPECT_EQ(p.width, size.width);
        EXPECT_EQ(p.height, size.height);
        // Literal heights, so that this check does not rest on output_frame_size, which supplied
        // the expectation above.
        if (c.long_side == 480) EXPECT_EQ(p.height, needs_even_size(format) ? 270 : 271);
        EXPECT_EQ(p.frames, frames);
        // A GIF's frame times are whole hundredths of a second.
        EXPECT_NEAR(p.duration, static_cast<double>(frames) / rate, 1.0 / rate);
        // Only full-size, full-rate renders go in, so quality is the one thing that differs
        // between the sizes compared at the end.
        if (c.long_side == 0 && c.fps == 0) sizes_by_quality[c.format].push_back(*r.last.output_bytes);

        // The frames are the chain's frames at their own index, then scaled.
        const std::vector<cv::Mat> got = decode_bgr(r.output, size.width, size.height);
        ASSERT_EQ(static_cast<long long>(got.size()), frames);
        double right = 0, neighbour = 0;
        for (long long k = 0; k < frames; ++k) {
            // The small term keeps a quotient that falls just under a whole number from losing a
            // frame. At 12 fps, k = 1 gives 2.5 and so index 2.
            const long long index = static_cast<long long>(std::floor(static_cast<double>(k) * 30.0 / rate + 1e-9));
            cv::Mat expected, next;
            // INTER_AREA is part of the contract: the lossless case demands equality, so the
            // render has to scale with the same filter.
            cv::resize((*chain)[index], expected, cv::Size(size.width, size.height), 0, 0, cv::INTER_AREA);
            // The index stops at 23, the last frame. There the neighbour is the frame itself and
            // adds equally to both averages.
            cv::resize((*chain)[std::min<long long>(index + 1, 23)], next, cv::Size(size.width, size.height),
                       0, 0, cv::INTER_AREA);
            if (&format == &lossless_output_format()) {
                EXPECT_EQ(cv::norm(got[k], expected, cv::NORM_INF), 0) << "frame " << k;
            }
            right += psnr(got[k], expected) / static_cast<double>(frames);
            neighbour += psnr(got[k], next) / static_cast<double>(frames);
        }
        if (&format != &lossless_output_format()) {
            EXPECT_GT(right, 24.0);
            // This margin catches a slip in the index: a render one frame late would match the
            // following frame better, yet could still pass the plain limit above.
            EXPECT_GT(right, neighbour + 1.0);
        }
    }
    // Files fall in the order of the qualities.
    for (const auto& [format, sizes] : sizes_by_quality) {
        SCOPED_TRACE(format);
        ASSERT_EQ(sizes.size(), 3u);
        // The order comes from the case list, which pushes high, standard and small in turn for
        // each format.
        EXPECT_GT(sizes[0], sizes[1]);
        EXPECT_GT(sizes[1], sizes[2]);
    }
}

// Cuts by a range with an exclusive end, with and without a new rate, then checks both lengths and
// which frame comes second.
TEST_F(ExportRenders, TheSoundIsCutToTheRangeAndStaysInStepWithANewRate) {
    struct Case {
        long long first, end;
        int fps;
    };
    for (const Case c : {Case{6, 18, 0}, Case{6, 18, 15}, Case{0, 12, 10}}) {
        SCOPED_TRACE(std::to_string(c.first) + ":" + std::to_string(c.end) + " at " + std::to_string(c.fps));
        RenderOptions options;
        options.first_frame = c.first;
        options.end_frame = c.end;
        const Render r = render_job(*media / "clip.mp4", dir.path(), *find_output_format("mp4"),
                                    {Quality::high, 0, c.fps, nullptr}, grain_params(), options);
        ASSERT_EQ(r.last.status, JobState::complete) << r.last.message;
        // Asks for each stream's own duration; the container's single figure could not show the
        // sound outlasting the picture.
        const RunResult streams =
            run({ffprobe_program(), "-v", "error", "-show_entries", "stream=codec_type,duration", "-of", "json",
                 r.output.string()});
        ASSERT_EQ(streams.exit_code, 0) << streams.err;
        double video = -1, audio = -1;
        const json parsed = json::parse(streams.out);
        for (const auto& s : parsed.at("streams")) {
            const double duration = std::stod(s.at("duration").get<std::string>());
            if (s.at("codec_type").get<std::string>() == "video") video = duration;
            else audio = duration;
        }
        const double rate = c.fps ? c.fps : 30.0;
        // A new rate must not change the length: 12 source frames are 0.4 s, as are 6 frames at 15
        // fps and 4 at 10 fps.
        EXPECT_NEAR(video, static_cast<double>(c.end - c.first) / 30.0, 1e-3);
        EXPECT_NEAR(audio, video, 1.0 / rate);
        // The frames are those of the range, each with the effect of its own index.
        const std::vector<cv::Mat> got = decode_frames(r.output);
        // The second output frame's source index: 7 for 6:18 at the source's rate, 8 at 15 fps,
        // and 3 for 0:12 at 10 fps. The division is exact for these rates.
        const long long index = c.first + (c.fps ? 30 / c.fps : 1);
        // Comparing with the index before shows that the range neither starts a frame early nor
        // numbers its effects from a shifted start.
        EXPECT_GT(psnr(got[1], (*chain)[index]), psnr(got[1], (*chain)[index - 1]) + 1.0);
    }
}

// A 1080p clip with static, the hardest noise to compress, and sound.
class StickerTargets : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        media = new TempDir();
        make_clip(*media / "hd.mp4", {.width = 1920, .height = 1080, .frames = 120, .fps = "30",
                                      .audio = true, .pattern = "testsrc2"});
    }
    static void TearDownTestSuite() { delete media; }
    static TempDir* media;
    TempDir dir;
};
TempDir* StickerTargets::media = nullptr;

TEST_F(StickerTargets, MeetTheirLimits) {
    struct Case {
        const char* target;
        long long first, end;
        // Each size follows from the target's long side on a 16:9 clip: 512 gives 288, and 320
        // gives 180. max_seconds is both the ceiling and the length expected.
        int width, height;
        const char* codec;
        double max_seconds;
    };
    const Case cases[] = {
        // 4 s of clip: the sticker takes the first 3 s from the range's start.
        {"telegram_sticker", 0, 120, 512, 288, "vp9", 3.0},
        {"telegram_sticker", 30, 60, 512, 288, "vp9", 1.0},
        {"discord_sticker", 60, 75, 320, 180, "apng", 0.5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.target);
        const ExportTarget& target = *find_export_target(c.target);
        RenderOptions options;
        options.first_frame = c.first;
        options.end_frame = c.end;
        const Render r = render_job(*media / "hd.mp4", dir.path(), *find_output_format(target.format),
                                    {Quality::high, 0, 0, &target}, grain_params(NoiseType::grain_medium, 0.15),
                                    options);
        ASSERT_EQ(r.last.status, JobState::complete) << r.last.message;
        // Measured on the file itself and not taken from the job's record.
        EXPECT_LE(static_cast<long long>(fs::file_size(r.output)), target.max_bytes);
        const Probed p = probe(r.output);
        EXPECT_EQ(p.codec, c.codec);
        EXPECT_EQ(p.width, c.width);
        EXPECT_EQ(p.height, c.height);
        // The clip has sound, so this shows that the target drops it.
        EXPECT_FALSE(p.audio);
        EXPECT_LE(p.duration, c.max_seconds + 1e-3);
        // The lower side of the limit: without it a sticker cut far too short would pass.
        EXPECT_NEAR(p.duration, c.max_seconds, 0.05);
        // No working files stay beside the sticker.
        std::vector<fs::path> left;
        for (const auto& entry : fs::directory_iterator(dir.path())) left.push_back(entry.path());
        EXPECT_EQ(left, std::vector<fs::path>{r.output});
        // Empties the folder, because the next case again expects to find its own output and
        // nothing else.
        fs::remove(r.output);
    }
}

TEST_F(StickerTargets, ATargetThatCannotBeMetSaysWhatItReached) {
    const ExportTarget& target = *find_export_target("discord_sticker");
    // No range is given, so the full 120 frames go in with strong static.
    const Render r = render_job(*media / "hd.mp4", dir.path(), *find_output_format("apng"), {Quality::high, 0, 0, &target},
                                grain_params(NoiseType::static_noise, 0.3));
    ASSERT_EQ(r.last.status, JobState::error);
    // "Error: 1234 KB at the lowest quality; shorten the range"
    const std::string& m = r.last.message;
    ASSERT_TRUE(m.starts_with("Error: ")) << m;
    const std::string tail = " KB at the lowest quality; shorten the range";
    ASSERT_TRUE(m.ends_with(tail)) << m;
    // "Error: " is 7 characters long, so what lies between it and the tail is the number: "1234"
    // in the example above.
    const long long reached = std::stoll(m.substr(7, m.size() - 7 - tail.size()));
    EXPECT_GT(reached, 512);
    // A failed target leaves neither a partial output nor working files.
    EXPECT_TRUE(fs::is_empty(dir.path()));
}

// A source with alpha keeps it in both stickers and at a lower quality; its
// frames are scaled with their alpha.
TEST(ExportAlpha, StickersAndLowerQualitiesKeepTheSourcesAlpha) {
    TempDir dir;
    write_alpha_clip(dir / "src.mov", alpha_fixture(160, 96, 10), {"-c:v", "qtrle", "-pix_fmt", "argb"});
    struct Case {
        const char* format;
        ExportOptions out;
        const char* decoder;
        // Width 512 and 320 show that both targets enlarge the 160-pixel source, while a lower
        // quality alone leaves its size as it is.
        int width;
    };
    const Case cases[] = {
        {"webm", {Quality::high, 0, 0, find_export_target("telegram_sticker")}, "libvpx-vp9", 512},
        {"apng", {Quality::high, 0, 0, find_export_target("discord_sticker")}, "", 320},
        {"webm", {Quality::small, 0, 0, nullptr}, "libvpx-vp9", 160},
        {"mov", {Quality::small, 0, 0, nullptr}, "", 160},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.format) + " " + (c.out.target ? c.out.target->name : "small"));
        // The job is built here because render_job does not set alpha, and this test needs it on.
        RenderJob job;
        job.input_path = (dir / "src.mov").string();
        job.output_path = (dir / (std::string("out") + find_output_format(c.format)->extension)).string();
        job.encoder = real_ffmpeg();
        job.format = find_output_format(c.format);
        job.alpha = true;
        job.export_options = c.out;
        JobStatus last;
        process_video_task(job, [&](const JobStatus& r) {
            last = r;
            return true;
        });
        ASSERT_EQ(last.status, JobState::complete) << last.message;
        EXPECT_TRUE(clip_has_alpha(job.output_path));
        const std::vector<cv::Mat> frames = ffmpeg_bgra_frames(job.output_path, c.decoder);
        ASSERT_EQ(frames.size(), 10u);
        EXPECT_EQ(frames[0].cols, c.width);
        // The corners are transparent, the disc in the middle is not.
        double lowest = 255, highest = 0;
        cv::Mat alpha;
        // Channel 3 of BGRA is alpha. A frame from the middle of the clip is used, so alpha has to
        // last beyond the first frame.
        cv::extractChannel(frames[5], alpha, 3);
        cv::minMaxLoc(alpha, &lowest, &highest);
        // The limits of 10 and 245 leave room for lossy codecs, which need not return exactly 0
        // and 255.
        EXPECT_LT(lowest, 10);
        EXPECT_GT(highest, 245);
        // The two WebM cases write to the same name, so the file is removed to keep a later case
        // from reading an earlier one's result.
        fs::remove(job.output_path);
    }
}

}  // namespace
}  // namespace qm::test

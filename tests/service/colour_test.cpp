// Colour over real HTTP: /upload's warning about clips deeper than 8-bit SDR,
// and previews of tagged clips against what ffmpeg, which honours tags,
// shows for the clip and for its render.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "tests/support/media.h"
#include "tests/support/process.h"
#include "tests/support/service.h"

namespace qm::test {
namespace {
namespace fs = std::filesystem;
using nlohmann::json;

std::vector<std::string> tags(const std::string& matrix, const std::string& primaries,
                              const std::string& transfer, const std::string& range) {
    return {"-colorspace", matrix, "-color_primaries", primaries, "-color_trc", transfer,
            "-color_range", range};
}

cv::Mat decode_jpeg(const std::string& base64) {
    static const std::string digits =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::vector<uchar> bytes;
    unsigned buffer = 0;
    int bits = 0;
    for (char c : base64) {
        if (c == '=') break;
        buffer = (buffer << 6) | static_cast<unsigned>(digits.find(c));
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            bytes.push_back(static_cast<uchar>((buffer >> bits) & 0xff));
        }
    }
    return cv::imdecode(bytes, cv::IMREAD_COLOR);
}

// Frame `index` of a file as ffmpeg decodes it into BGR, following its tags.
cv::Mat ffmpeg_frame(const fs::path& file, int index, cv::Size size) {
    const RunResult r = run({ffmpeg_program(), "-nostdin", "-v", "error", "-i", file.string(), "-vf",
                             "select=eq(n\\," + std::to_string(index) + ")", "-frames:v", "1", "-f",
                             "rawvideo", "-pix_fmt", "bgr24", "pipe:1"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out.size(), static_cast<std::size_t>(size.area() * 3));
    if (r.out.size() != static_cast<std::size_t>(size.area() * 3)) return {};
    return cv::Mat(size, CV_8UC3, const_cast<char*>(r.out.data())).clone();
}

double mean_abs_diff(const cv::Mat& a, const cv::Mat& b) {
    cv::Mat diff;
    cv::absdiff(a, b, diff);
    const cv::Scalar m = cv::mean(diff);
    return (m[0] + m[1] + m[2]) / 3.0;
}

// A new file with the same coded pictures and other colour tags.
void retag(const fs::path& from, const fs::path& to, int matrix, int primaries, int transfer) {
    const RunResult r =
        run({ffmpeg_program(), "-nostdin", "-v", "error", "-y", "-i", from.string(), "-c", "copy",
             "-bsf:v",
             "h264_metadata=matrix_coefficients=" + std::to_string(matrix) +
                 ":colour_primaries=" + std::to_string(primaries) +
                 ":transfer_characteristics=" + std::to_string(transfer),
             to.string()});
    ASSERT_EQ(r.exit_code, 0) << r.err;
}

TEST(ColourUpload, WarnsAboutTenBitAndHdrClipsOnly) {
    struct Case {
        const char* what;
        const char* file;
        ClipSpec clip;
        const char* warning;  // null: no warning member
    };
    const std::string tail = "; Quivermark works in 8-bit SDR, so its colours will change";
    const std::string ten_bit_hdr = "This clip is 10-bit HDR" + tail;
    const std::string ten_bit = "This clip is 10-bit" + tail;
    auto hevc = tags("bt2020nc", "bt2020", "smpte2084", "tv");
    hevc.insert(hevc.end(), {"-pix_fmt", "yuv420p10le", "-x265-params", "log-level=error"});
    const Case cases[] = {
        {"10-bit HEVC, BT.2020 PQ", "deep.mp4",
         {.width = 64, .height = 48, .frames = 2, .codec = "libx265", .output_args = hevc},
         ten_bit_hdr.c_str()},
        {"10-bit VP9", "deep.webm",
         {.width = 64, .height = 48, .frames = 2, .codec = "libvpx-vp9",
          .output_args = {"-pix_fmt", "yuv420p10le", "-deadline", "realtime"}},
         ten_bit.c_str()},
        {"8-bit BT.709", "plain.mp4",
         {.width = 64, .height = 48, .frames = 2, .output_args = tags("bt709", "bt709", "bt709", "tv")},
         nullptr},
        {"8-bit untagged", "untagged.mp4", {.width = 64, .height = 48, .frames = 2}, nullptr},
    };
    TempDir media;
    Service service;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        make_clip(media / c.file, c.clip);
        const json reply = service.upload_ok(media / c.file, c.file);
        if (c.warning) EXPECT_EQ(reply.value("warning", ""), c.warning);
        else EXPECT_FALSE(reply.contains("warning")) << reply.dump();
        EXPECT_EQ(reply.at("total_frames"), 2);
    }
}

class ColourPreview : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        media = new TempDir();
        service = new Service();
    }
    static void TearDownTestSuite() {
        delete service;
        delete media;
    }
    static std::string upload(const fs::path& clip) {
        return service->upload_ok(clip, clip.filename().string()).at("upload_id");
    }
    static json preview(const std::string& id, int frame) {
        auto res = service->client()->Get(
            ("/preview?upload_id=" + id + "&frame=" + std::to_string(frame)).c_str());
        EXPECT_TRUE(res && res->status == 200);
        return res && res->status == 200 ? json::parse(res->body) : json::object();
    }
    // Renders the upload as MP4 at the default settings; the output file.
    static fs::path render(const std::string& id) {
        auto client = service->client();
        auto res = client->Post("/process", json{{"upload_id", id}}.dump(), "application/json");
        if (!res || res->status != 200) throw std::runtime_error("process failed");
        const std::string job = json::parse(res->body).at("job_id");
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
        for (;;) {
            const json record = json::parse(client->Get(("/status/" + job).c_str())->body);
            if (record.at("status") == "complete") return record.at("output_path").get<std::string>();
            if (record.at("status") != "processing" || std::chrono::steady_clock::now() > deadline)
                throw std::runtime_error("job failed: " + record.dump());
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    static TempDir* media;
    static Service* service;
};
TempDir* ColourPreview::media = nullptr;
Service* ColourPreview::service = nullptr;

TEST_F(ColourPreview, ATaggedClipLooksAsFfmpegShowsItAndItsRender) {
    // BT.709 clips in limited and full range. The original looks as ffmpeg,
    // which honours tags, shows the clip; the processed image as it shows the
    // clip's render (JPEG and H.264 apart).
    // (ffmpeg's own conversion into RGB drops fractions: it shows colours up
    // to about 1.5 levels darker than they are; unconverted, the red field
    // is about 10 levels off.) The camera-like picture is
    // toned down so that OpenCV's BT.601 decode of it clips nothing, which
    // no conversion afterwards could restore.
    struct Case {
        const char* what;
        const char* pattern;
        const char* source_options;
        const char* filters;
        const char* range;
        double tolerance;  // mean levels over the picture
    };
    const Case cases[] = {
        {"flat red, limited", "color", "c=0xAC3E2C", "", "tv", 2.5},
        {"flat red, full range", "color", "c=0xAC3E2C", "", "pc", 2.5},
        // JPEG costs about 2 levels more on this busy picture; unconverted it
        // is 8 levels off.
        {"camera-like, limited", "testsrc2", "", ",eq=contrast=0.6:saturation=0.5", "tv", 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path clip = *media / "bt709.mp4";
        const std::string range = c.range;
        make_clip(clip, {.width = 320, .height = 240, .frames = 3, .pattern = c.pattern,
                         .source_options = c.source_options,
                         .filters = std::string(c.filters) +
                                    ",format=rgb24,scale=out_color_matrix=bt709:out_range=" + range +
                                    ",format=yuv420p",
                         .output_args = tags("bt709", "bt709", "bt709", range)});
        const std::string id = upload(clip);
        const json reply = preview(id, 1);
        const cv::Mat original = decode_jpeg(reply.at("original"));
        const cv::Mat effect = decode_jpeg(reply.at("effect"));
        const cv::Mat shown = ffmpeg_frame(clip, 1, original.size());
        const cv::Mat rendered = ffmpeg_frame(render(id), 1, effect.size());
        ASSERT_FALSE(shown.empty());
        ASSERT_FALSE(rendered.empty());
        EXPECT_LT(mean_abs_diff(original, shown), c.tolerance);
        EXPECT_LT(mean_abs_diff(effect, rendered), c.tolerance);
    }
}

TEST_F(ColourPreview, TagsAloneDecideAndBT601PreviewsAreThoseOfUntaggedClips) {
    // The same coded pictures untagged, tagged BT.601 and tagged BT.709: the
    // first two give the same bytes, the third other colours.
    const fs::path untagged = *media / "untagged.mp4";
    make_clip(untagged, {.width = 160, .height = 120, .frames = 3, .pattern = "testsrc2"});
    retag(untagged, *media / "bt601.mp4", 6, 6, 6);
    retag(untagged, *media / "bt709.mp4", 1, 1, 1);
    const json plain = preview(upload(untagged), 2);
    const json bt601 = preview(upload(*media / "bt601.mp4"), 2);
    const json bt709 = preview(upload(*media / "bt709.mp4"), 2);
    ASSERT_TRUE(plain.contains("original"));
    EXPECT_EQ(bt601.at("original"), plain.at("original"));
    EXPECT_EQ(bt601.at("effect"), plain.at("effect"));
    EXPECT_GT(mean_abs_diff(decode_jpeg(bt709.at("original")), decode_jpeg(plain.at("original"))), 2.0);
    EXPECT_GT(mean_abs_diff(decode_jpeg(bt709.at("effect")), decode_jpeg(plain.at("effect"))), 2.0);
}

}  // namespace
}  // namespace qm::test

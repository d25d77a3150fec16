// GIF uploads over real HTTP: the GIF branch of /upload, its clean-up and
// failures, and the converted clip as the previews see it.
#include <gtest/gtest.h>

#include <glib.h>

#include <filesystem>
#include <set>

#include <opencv2/imgcodecs.hpp>

#include "tests/support/process.h"
#include "tests/support/service.h"
#include "tests/video/gif_writer.h"

namespace qm::test {
namespace {
namespace fs = std::filesystem;

// Uploads sound and damaged GIFs and checks the reply, the files left in the uploads folder and
// the previews of the converted clip. Frames of flat, distinct colours serve as markers: a
// preview's base64 JPEG is decoded and nearest_colour() turns it back into a palette index, so the
// order of source frames can be read despite lossy coding. The GIFs are made once for the suite,
// while each test gets a fresh service, which lets it compare the whole uploads folder with what
// it sent itself.
std::set<std::string> files_in(const fs::path& dir) {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
    return names;
}

cv::Mat decode_jpeg_base64(const std::string& text) {
    gsize length = 0;
    // GLib allocates the result, which the caller must release with g_free; the bytes are copied
    // into the vector first.
    guchar* bytes = g_base64_decode(text.c_str(), &length);
    std::vector<uchar> buffer(bytes, bytes + length);
    g_free(bytes);
    return cv::imdecode(buffer, cv::IMREAD_COLOR);
}

// The palette index whose colour is nearest the middle of a BGR picture.
int nearest_colour(const cv::Mat& bgr, const std::vector<Rgb>& palette) {
    // Averages the middle half of each side, for 64x48 the 32x24 pixels from (16, 12), so that
    // blurring at the edges does not count.
    cv::Scalar mean = cv::mean(bgr(cv::Rect(bgr.cols / 4, bgr.rows / 4, bgr.cols / 2, bgr.rows / 2)));
    int best = -1;
    double best_distance = 1e9;
    for (std::size_t i = 0; i < palette.size(); ++i) {
        // The mean is in BGR order and the palette in RGB, hence the crossed indices.
        double d = std::hypot(mean[2] - palette[i][0], mean[1] - palette[i][1], mean[0] - palette[i][2]);
        if (d < best_distance) best_distance = d, best = static_cast<int>(i);
    }
    // A colour 25 levels or more from every entry gives -1, which matches no expected index,
    // rather than passing as the closest one.
    return best_distance < 25 ? best : -1;
}

class GifUpload : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        media = new TempDir();
        // The worked example: 100, 100 and 200 ms, shown as 0, 1, 2, 2, 0, 1, ...
        anim = flat_gif(64, 48, {10, 10, 20});
        write_gif(*media / "anim.gif", anim);
        write_gif(*media / "odd.gif", flat_gif(33, 25, {10, 10}));
    }
    static void TearDownTestSuite() {
        delete media;
        media = nullptr;
    }
    void SetUp() override { service = std::make_unique<Service>(); }

    static TempDir* media;
    static GifSpec anim;
    std::unique_ptr<Service> service;
};
TempDir* GifUpload::media = nullptr;
GifSpec GifUpload::anim;

TEST_F(GifUpload, ConvertsTheGifIntoAFiveSecondClipThatPreviews) {
    auto reply = service->upload_ok(*media / "anim.gif", "Anim.GIF");
    const std::string id = reply["upload_id"];
    // One loop lasts 400 ms, or four frames at 10 fps, so five seconds hold twelve and a half
    // loops and the clip stops partway through one.
    EXPECT_EQ(reply["total_frames"], 50);
    EXPECT_EQ(reply["width"], 64);
    EXPECT_EQ(reply["height"], 48);
    EXPECT_EQ(reply["fps"], 10.0);  // 50 frames over five seconds
    // Only the converted clip stays; the received GIF is gone.
    EXPECT_EQ(files_in(service->uploads()), std::set<std::string>{id + "_input.mp4"});

    auto cli = service->client();
    // Frame k shows entry k % 4 of {0, 1, 2, 2}: 25 % 4 is 1, giving source 1, and 48 % 4 is 0,
    // giving source 0.
    for (auto [frame, source] : {std::pair{0, 0}, {1, 1}, {3, 2}, {25, 1}, {48, 0}}) {
        SCOPED_TRACE("frame " + std::to_string(frame));
        auto res = cli->Get("/preview?upload_id=" + id + "&frame=" + std::to_string(frame));
        ASSERT_TRUE(res);
        ASSERT_EQ(res->status, 200) << res->body;
        auto body = nlohmann::json::parse(res->body);
        cv::Mat original = decode_jpeg_base64(body["original"]);
        ASSERT_EQ(original.size(), cv::Size(64, 48));
        EXPECT_EQ(nearest_colour(original, anim.global_palette), source);
        // The effect may change colours, so it is only required to decode.
        EXPECT_FALSE(decode_jpeg_base64(body["effect"]).empty());
    }

    auto res = cli->Get("/preview_batch?upload_id=" + id + "&num_frames=50");
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200) << res->body;
    auto body = nlohmann::json::parse(res->body);
    ASSERT_EQ(body["original_frames"].size(), 50u);
    EXPECT_EQ(body["effect_frames"].size(), 50u);
    EXPECT_NEAR(body["fps"].get<double>(), 10.0, 0.01);
    std::vector<int> sources;
    for (const auto& text : body["original_frames"])
        sources.push_back(nearest_colour(decode_jpeg_base64(text), anim.global_palette));
    std::vector<int> expected;
    for (int k = 0; k < 50; ++k) expected.push_back(std::vector<int>{0, 1, 2, 2}[static_cast<std::size_t>(k % 4)]);
    // Comparing the whole sequence catches a dropped, repeated or shifted frame anywhere, which
    // the few single previews above could miss.
    EXPECT_EQ(sources, expected);
}

TEST_F(GifUpload, OnlyNamesEndingInGifTakeTheGifBranch) {
    // A GIF sent under a video name is stored unchanged, like any video.
    auto reply = service->upload_ok(*media / "anim.gif", "anim.gif.mp4");
    const std::string id = reply["upload_id"];
    EXPECT_EQ(read_file(service->uploads() / (id + "_input.mp4")), read_file(*media / "anim.gif"));

    // Covers a plain name, one with folders and mixed case, and a bare ".gif", for which
    // std::filesystem reports no extension at all.
    for (const char* name : {"x.gif", "dir/sub/Clip.Gif", ".gif"}) {
        SCOPED_TRACE(name);
        auto converted = service->upload_ok(*media / "anim.gif", name);
        EXPECT_EQ(converted["total_frames"], 50);
    }
}

TEST_F(GifUpload, ReportsTheGifsOwnSizeForOddSizes) {
    // The clip itself stores even sizes (32x24); the reply carries the
    // conversion's figures, which are the GIF's.
    auto reply = service->upload_ok(*media / "odd.gif", "odd.gif");
    EXPECT_EQ(reply["width"], 33);
    EXPECT_EQ(reply["height"], 25);
    const std::string id = reply["upload_id"];
    auto res = service->client()->Get("/preview?upload_id=" + id + "&frame=0");
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200);
    // Previews come from the stored clip, so they have its even size, 33x25 rounded down, and not
    // the size in the reply.
    EXPECT_EQ(decode_jpeg_base64(nlohmann::json::parse(res->body)["original"]).size(), cv::Size(32, 24));
}

TEST_F(GifUpload, FailuresAnswer400AndLeaveNothingBehind) {
    const std::string good = encode_gif(anim);
    std::string wrong_record = good;
    // The header and screen descriptor take 13 bytes, a palette of four colours 12 and the control
    // block 8, so index 33 is where the image record starts. GIF palettes are stored in powers of
    // two, so an animation with more than four colours would move this offset.
    wrong_record[13 + 4 * 3 + 8] = 'X';  // the first record after the header, palette and control block
    // Well formed but without pictures, so it gets past the decoder's errors and is refused for
    // its frame count.
    GifSpec frameless;
    frameless.global_palette = {{0, 0, 0}, {255, 255, 255}};

    struct Case {
        const char* name;
        std::string bytes;
        std::string error;
    };
    const Case cases[] = {
        {"empty", "", "Failed to read from given file"},
        {"text", "just a text file\n", "Data is not in GIF format"},
        {"truncated", good.substr(0, good.size() / 2), "Failed to read from given file"},
        {"garbled", wrong_record, "Wrong record type detected"},
        {"no frames", encode_gif(frameless), "No frames found in GIF"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(*media / "bad.gif", c.bytes);
        auto res = service->upload(*media / "bad.gif", "x.gif");
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 400);
        EXPECT_EQ(nlohmann::json::parse(res->body), nlohmann::json({{"error", "Failed to process GIF: " + c.error}}));
        // The folder can be expected to be empty only because no good upload comes before this
        // loop; the one that succeeds has to stay after it.
        EXPECT_TRUE(files_in(service->uploads()).empty());
    }
    // The service goes on serving uploads.
    EXPECT_EQ(service->upload_ok(*media / "anim.gif", "anim.gif")["total_frames"], 50);
}

}  // namespace
}  // namespace qm::test

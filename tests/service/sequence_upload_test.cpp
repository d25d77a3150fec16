// /upload of a zipped image sequence and of clips with alpha: the sequence
// becomes one clip, refusals name the problem and leave nothing behind, and
// the reply says whether the frames carry alpha.
#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "tests/support/alpha_media.h"
#include "tests/support/media.h"
#include "tests/support/process.h"
#include "tests/support/service.h"
#include "tests/support/wait.h"
#include "tests/support/zip_maker.h"
#include "tests/video/gif_writer.h"
#include "system/zip_archive.h"
#include "video/frame_decoder.h"

namespace qm::test {
namespace {
namespace fs = std::filesystem;

// PNG is lossless, so a test can later demand that the stored frames equal these images exactly.
// The string is built from both ends of the buffer, as the bytes may contain zeros.
std::string png_of(const cv::Mat& image) {
    std::vector<uchar> bytes;
    cv::imencode(".png", image, bytes);
    return std::string(bytes.begin(), bytes.end());
}

// Makes entries numbered from first on, with at least four digits: prefix "shot_", first 1001,
// count 6 and folder "shot/" give shot/shot_1001.png to shot/shot_1006.png. The frames are 40 by
// 30, which the size checks in the tests rely on.
std::vector<ZipEntry> sequence_entries(const std::string& prefix, int first, int count, bool alpha,
                                       const std::string& folder = "") {
    std::vector<ZipEntry> entries;
    std::vector<cv::Mat> frames = alpha_fixture(40, 30, count);
    for (int i = 0; i < count; ++i) {
        // Without alpha the image has three channels, so the PNG itself has no alpha channel,
        // rather than one that is opaque throughout.
        if (!alpha) cv::cvtColor(frames[i], frames[i], cv::COLOR_BGRA2BGR);
        char name[64];
        std::snprintf(name, sizeof name, "%s%04d.png", prefix.c_str(), first + i);
        entries.push_back({folder + name, png_of(frames[i])});
    }
    return entries;
}

// Sends the zip in the same "video" field as a clip. An empty fps leaves that part out altogether,
// which is how the tests get the default rate.
httplib::Result post_zip(const Service& service, const fs::path& zip, const std::string& fps = "") {
    httplib::MultipartFormDataItems items = {{"video", read_file(zip), "frames.zip", "application/zip"}};
    if (!fps.empty()) items.push_back({"fps", fps, "", ""});
    return service.client()->Post("/upload", items);
}

class SequenceUpload : public testing::Test {
protected:
    // A small limit, so that a zip claiming more is small to make.
    Service service{ServiceOptions{.env = {{"QM_MAX_UPLOAD_MB", "2"}}}};
    TempDir dir;
    // Only the stored clips stay: no received zip, no unpacked frames.
    void expect_only_clips() {
        // Holds after successful uploads, when clips remain. Where every upload was refused, the
        // tests ask for an empty folder instead.
        for (const auto& f : fs::directory_iterator(service.uploads()))
            EXPECT_TRUE(f.path().string().ends_with("_input.mp4")) << f.path();
    }
};

TEST_F(SequenceUpload, AZipOfOneSequenceBecomesOneClip) {
    std::vector<ZipEntry> entries = sequence_entries("shot_", 1001, 6, true, "shot/");
    // An entry of the kind macOS adds to its zips. It ends in .png but holds no image, so the
    // count of 6 below shows that it was passed over and not decoded.
    entries.push_back({"__MACOSX/shot/._shot_1001.png", "junk"});
    write_zip(dir / "a.zip", entries);
    auto res = post_zip(service, dir / "a.zip", "12");
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200) << res->body;
    const auto reply = nlohmann::json::parse(res->body);
    EXPECT_EQ(reply["total_frames"], 6);
    EXPECT_EQ(reply["width"], 40);
    EXPECT_EQ(reply["height"], 30);
    EXPECT_EQ(reply["alpha"], true);
    const fs::path stored = service.uploads() / (reply["upload_id"].get<std::string>() + "_input.mp4");
    auto decoder = FrameDecoder::open_alpha(stored.string(), 1);
    ASSERT_TRUE(decoder);
    cv::Mat first;
    ASSERT_TRUE(decoder->read(first));
    // NORM_INF is the largest difference in any channel of any pixel, so 0 means that the stored
    // clip gives back the first PNG exactly, alpha included. Both images must have the same size
    // and type for cv::norm, hence IMREAD_UNCHANGED, which keeps the fourth channel. The one-row
    // Mat only points at the entry's bytes and copies nothing.
    EXPECT_EQ(cv::norm(first, cv::imdecode(cv::Mat(1, static_cast<int>(entries[0].content.size()), CV_8U,
                                                     entries[0].content.data()),
                                             cv::IMREAD_UNCHANGED),
                       cv::NORM_INF),
              0);
    expect_only_clips();

    // Opaque images, the default rate.
    write_zip(dir / "b.zip", sequence_entries("f", 0, 3, false));
    auto opaque = post_zip(service, dir / "b.zip");
    ASSERT_TRUE(opaque);
    ASSERT_EQ(opaque->status, 200) << opaque->body;
    EXPECT_EQ(nlohmann::json::parse(opaque->body)["alpha"], false);
}

TEST_F(SequenceUpload, RefusalsNameTheProblemAndStoreNothing) {
    std::vector<ZipEntry> gap = sequence_entries("f", 1, 4, false);
    // The entries are f0001 to f0004, so index 2 is f0003, the frame that the error must name.
    gap.erase(gap.begin() + 2);
    std::vector<ZipEntry> mixed = sequence_entries("f", 1, 2, false);
    mixed.push_back({"f0003.png", png_of(cv::Mat(8, 8, CV_8UC3, cv::Scalar::all(9)))});
    std::vector<ZipEntry> two = sequence_entries("a", 1, 2, false);
    for (auto& e : sequence_entries("b", 1, 2, false)) two.push_back(e);
    std::vector<ZipEntry> escape = sequence_entries("f", 1, 2, false);
    // The content is a valid PNG, so the path alone is the reason to refuse it.
    escape.push_back({"../x.png", escape[0].content});
    std::vector<ZipEntry> huge = sequence_entries("f", 1, 1, false);
    // 3 << 20 is 3145728 bytes against a limit of 2097152. The content is no PNG either, yet the
    // reply has to name the size, so the limit must be applied before the images are decoded.
    huge.push_back({"f0002.png", std::string(3u << 20, '\0')});  // claims more than 2 MiB
    struct Case {
        const char* what;
        // Points at the vectors above, which have to stay alive and in place until the loop is
        // done.
        std::vector<ZipEntry>* entries;
        const char* error;
    };
    std::vector<ZipEntry> none = {{"readme.txt", "x"}};
    const Case cases[] = {
        {"gap", &gap, "Gap in the image sequence f%04d.png: frame 3 is missing"},
        {"mixed", &mixed, "Images of different sizes in the sequence: f0003.png is 8x8, f0001.png is 40x30"},
        {"two", &two, "More than one image sequence: a%04d.png and b%04d.png"},
        {"escape", &escape, "The zip holds an entry outside its folder: ../x.png"},
        {"huge", &huge, "The zip's contents exceed the upload limit of 2 MB"},
        {"none", &none, "No images found"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        write_zip(dir / "c.zip", *c.entries);
        auto res = post_zip(service, dir / "c.zip");
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 400);
        EXPECT_EQ(nlohmann::json::parse(res->body)["error"], c.error);
        // No upload succeeds before this loop, so the folder must be entirely empty after each
        // case, without even a stored clip.
        EXPECT_TRUE(fs::is_empty(service.uploads()));
    }
    // The place where "../x.png" would land if it were unpacked relative to the uploads folder.
    EXPECT_FALSE(fs::exists(service.uploads().parent_path() / "x.png"));
    // The sequence itself is good, so only the rate can be the cause of the refusal.
    write_zip(dir / "ok.zip", sequence_entries("f", 1, 2, false));
    auto bad_rate = post_zip(service, dir / "ok.zip", "fast");
    ASSERT_TRUE(bad_rate);
    EXPECT_EQ(bad_rate->status, 400);
    EXPECT_EQ(nlohmann::json::parse(bad_rate->body)["error"], "Invalid fps: fast");
}

TEST(AlphaUpload, SaysWhetherTheFramesCarryAlpha) {
    Service service;
    TempDir dir;
    const std::vector<cv::Mat> frames = alpha_fixture(32, 24, 3);
    write_alpha_clip(dir / "a.mov", frames, {"-c:v", "qtrle", "-pix_fmt", "argb"});
    // libvpx cannot encode transparency with alternate reference frames on, so they are switched
    // off for this clip.
    write_alpha_clip(dir / "b.webm", frames, {"-c:v", "libvpx-vp9", "-pix_fmt", "yuva420p", "-auto-alt-ref", "0"});
    // The source frames are the same ones with alpha, but yuv420p has no alpha plane. The answer
    // must come from what the file holds, not from what it was made of.
    write_alpha_clip(dir / "c.mp4", frames, {"-c:v", "libx264", "-pix_fmt", "yuv420p"});
    EXPECT_EQ(service.upload_ok(dir / "a.mov", "a.mov")["alpha"], true);
    EXPECT_EQ(service.upload_ok(dir / "b.webm", "b.webm")["alpha"], true);
    EXPECT_EQ(service.upload_ok(dir / "c.mp4", "c.mp4")["alpha"], false);
}

// A render of a clip with alpha through /process keeps it where the format
// holds it; a background that is no colour is refused.
TEST(AlphaProcess, KeepsAlphaAndRefusesABadBackground) {
    Service service;
    TempDir dir;
    write_alpha_clip(dir / "a.mov", alpha_fixture(48, 32, 4), {"-c:v", "qtrle", "-pix_fmt", "argb"});
    const std::string id = service.upload_ok(dir / "a.mov", "a.mov")["upload_id"];
    // Colour names are not accepted, only the #rrggbb form, and the request is refused at once
    // rather than in a job that fails later.
    auto bad = service.client()->Post("/process", nlohmann::json{{"upload_id", id}, {"background", "white"}}.dump(),
                                      "application/json");
    ASSERT_TRUE(bad);
    EXPECT_EQ(bad->status, 400);
    EXPECT_EQ(nlohmann::json::parse(bad->body)["error"], "Invalid background \"white\" (a colour #rrggbb)");
    // Both formats get the same upload and the same background, so the difference in the results
    // comes from the format alone.
    for (const char* format : {"apng", "mp4"}) {
        SCOPED_TRACE(format);
        auto res = service.client()->Post(
            "/process", nlohmann::json{{"upload_id", id}, {"format", format}, {"background", "#ffffff"}}.dump(),
            "application/json");
        ASSERT_TRUE(res);
        ASSERT_EQ(res->status, 200) << res->body;
        const std::string job = nlohmann::json::parse(res->body)["job_id"];
        nlohmann::json status;
        // The lambda stores each reply in status, so after the wait it holds the final one, and
        // the output path is read from there.
        wait_for([&] {
            auto r = service.client()->Get("/status/" + job);
            status = nlohmann::json::parse(r->body);
            return status["status"] != "processing";
        }, "the job's end");
        ASSERT_EQ(status["status"], "complete") << status;
        const std::vector<cv::Mat> frames = ffmpeg_bgra_frames(status["output_path"].get<std::string>());
        ASSERT_EQ(frames.size(), 4u);
        double lowest_alpha = 0, lowest_blue = 0;
        cv::Mat alpha, blue;
        // The frames are in BGRA order: channel 3 is alpha and channel 0 is blue.
        cv::extractChannel(frames[0], alpha, 3);
        cv::extractChannel(frames[0], blue, 0);
        cv::minMaxLoc(alpha, &lowest_alpha);
        cv::minMaxLoc(blue, &lowest_blue);
        // Animated PNG keeps transparency; MP4 lays it over white.
        if (std::string(format) == "apng") {
            // At least one pixel is still fully transparent, so the given background was not laid
            // under the frames.
            EXPECT_EQ(lowest_alpha, 0);
        } else {
            // A lowest alpha of 255 means that every pixel is opaque.
            EXPECT_EQ(lowest_alpha, 255);
            // White is 255 in blue and black is 0, so a dark ground in place of the white one
            // would pull the mean down. A bound is used rather than an exact value because the
            // video is lossy.
            EXPECT_GT(cv::mean(blue)[0], 200);
        }
    }
}

// A PNG sequence from the service is one zip of the save name's frames.
TEST(PngSequenceOut, IsAZipOfNumberedFramesWithAlpha) {
    Service service;
    TempDir dir;
    write_alpha_clip(dir / "a.mov", alpha_fixture(48, 32, 3), {"-c:v", "qtrle", "-pix_fmt", "argb"});
    // The space and the extension matter: the save name is expected to become My-Clip, and both
    // the zip and the frames in it build on that with _boiled.
    const std::string id = service.upload_ok(dir / "a.mov", "My Clip.mov")["upload_id"];
    auto res = service.client()->Post("/process", nlohmann::json{{"upload_id", id}, {"format", "png"}}.dump(),
                                      "application/json");
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200) << res->body;
    const std::string job = nlohmann::json::parse(res->body)["job_id"];
    nlohmann::json status;
    wait_for([&] {
        status = nlohmann::json::parse(service.client()->Get("/status/" + job)->body);
        return status["status"] != "processing";
    }, "the job's end");
    ASSERT_EQ(status["status"], "complete") << status;
    const fs::path zip = status["output_path"].get<std::string>();
    EXPECT_EQ(zip.extension(), ".zip");
    auto download = service.client()->Get("/download/" + job);
    ASSERT_TRUE(download);
    EXPECT_NE(download->get_header_value("Content-Disposition").find("My-Clip_boiled.zip"), std::string::npos);
    unpack_zip(zip, dir / "frames", 1 << 30);
    // Frames are numbered from 0 with five digits, whatever the numbering of other sequences in
    // these tests.
    const std::vector<std::string> want = {"My-Clip_boiled_00000.png", "My-Clip_boiled_00001.png",
                                           "My-Clip_boiled_00002.png"};
    std::vector<std::string> names;
    for (const auto& f : fs::directory_iterator(dir / "frames")) names.push_back(f.path().filename());
    // A directory is listed in no set order, so the names are sorted before the comparison.
    // Comparing the full list also catches a file too many.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, want);
    // IMREAD_UNCHANGED is needed here: the default mode turns every image into three channels, and
    // the type could then never be CV_8UC4.
    EXPECT_EQ(cv::imread((dir / "frames" / want[0]).string(), cv::IMREAD_UNCHANGED).type(), CV_8UC4);
}

// A GIF with transparent pixels keeps them as alpha; one without stays as
// it was, a clip without alpha.
TEST(TransparentGifUpload, PixelsBecomeAlpha) {
    Service service;
    TempDir dir;
    GifSpec spec;
    spec.width = 16;
    spec.height = 12;
    // Palette entries are red, green, blue: index 0 is red and index 1 is blue. Index 1 is then
    // declared transparent, so the blue half should vanish.
    spec.global_palette = {{255, 0, 0}, {0, 0, 255}};
    GifFrameSpec frame;
    frame.delay_cs = 10;
    frame.transparent = 1;
    for (int y = 0; y < 12; ++y)
        for (int x = 0; x < 16; ++x) frame.pixels.push_back(x < 8 ? 0 : 1);  // right half transparent
    spec.frames = {frame, frame};
    write_gif(dir / "t.gif", spec);
    const auto reply = service.upload_ok(dir / "t.gif", "t.gif");
    EXPECT_EQ(reply["alpha"], true);
    EXPECT_EQ(reply["width"], 16);
    const fs::path stored = service.uploads() / (reply["upload_id"].get<std::string>() + "_input.mp4");
    auto decoder = FrameDecoder::open_alpha(stored.string(), 1);
    ASSERT_TRUE(decoder);
    cv::Mat first;
    ASSERT_TRUE(decoder->read(first));
    // at() takes the row first: row 5, column 2 lies in the left half, x < 8, and opaque red is
    // (0, 0, 255, 255) in BGRA order.
    EXPECT_EQ(first.at<cv::Vec4b>(5, 2), cv::Vec4b(0, 0, 255, 255));
    // Column 12 lies in the transparent half. Only alpha is checked, as the colour beneath a fully
    // transparent pixel is not seen.
    EXPECT_EQ(first.at<cv::Vec4b>(5, 12)[3], 0);

    // A GIF with no transparent index must not be reported as having alpha merely because of its
    // format.
    write_gif(dir / "o.gif", flat_gif(16, 12, {10, 10}));
    EXPECT_EQ(service.upload_ok(dir / "o.gif", "o.gif")["alpha"], false);
}

}  // namespace
}  // namespace qm::test

// GET /preview and GET /preview_batch over real HTTP: the images, the frame
// counts, the frame rate and every refusal.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/videoio.hpp>

#include "effects/chain.h"
#include "effects/settings.h"
#include "tests/support/media.h"
#include "tests/support/service.h"

namespace qm::test {
namespace {
namespace fs = std::filesystem;
using nlohmann::json;

// Strict RFC 4648 decoding: the standard alphabet, "=" only to fill the last
// group, no line breaks. Fails the test on anything else.
std::vector<uchar> base64_decode(const std::string& text) {
    // The value of a digit is its position here: A is 0, a is 26, 0 is 52 and / is 63.
    static const std::string alphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::vector<uchar> out;
    EXPECT_EQ(text.size() % 4, 0u);
    // buffer takes in six bits a digit, and bits counts those not yet written out. For "TWE=", T
    // and W (19, 22) make 12 bits: the upper 8 give 77 and 4 stay. E (4) makes 10: the next 8 give
    // 97 and 2 stay.
    unsigned buffer = 0;
    int bits = 0;
    std::size_t padding = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '=') {
            ++padding;
            continue;
        }
        // The branch above skips the rest of the loop for "=", so a digit that gets here with
        // padding above 0 stands behind the filling.
        EXPECT_EQ(padding, 0u) << "data after padding at " << i;
        const auto at = alphabet.find(c);
        if (at == std::string::npos) {
            ADD_FAILURE() << "not a base64 digit: " << static_cast<int>(c) << " at " << i;
            // An unknown digit ends the decoding with an empty result; the other checks record
            // their failure and go on.
            return {};
        }
        // The buffer is never cleared. Shifting an unsigned value drops its oldest bits at the
        // top, and the mask below cuts off those already written.
        buffer = (buffer << 6) | static_cast<unsigned>(at);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<uchar>((buffer >> bits) & 0xff));
        }
    }
    EXPECT_LE(padding, 2u);
    return out;
}

cv::Mat decode_jpeg(const std::string& text) {
    const std::vector<uchar> bytes = base64_decode(text);
    EXPECT_GE(bytes.size(), 3u);
    // EXPECT_GE records a failure but does not return, so the size is tested again before the
    // bytes are indexed.
    if (bytes.size() >= 3) {
        EXPECT_EQ(bytes[0], 0xff);
        // imdecode picks the format from the content, so an image of another format would decode
        // as well; the marker has to be checked here.
        EXPECT_EQ(bytes[1], 0xd8);  // a JPEG start-of-image marker
    }
    return cv::imdecode(bytes, cv::IMREAD_COLOR);
}

// The average absolute difference over all pixels and the three colour channels, in pixel levels:
// channel means of 3, 0 and 6 give 3. Both images must have the same size and type, or absdiff
// throws.
double mean_abs_diff(const cv::Mat& a, const cv::Mat& b) {
    cv::Mat diff;
    cv::absdiff(a, b, diff);
    const cv::Scalar m = cv::mean(diff);
    return (m[0] + m[1] + m[2]) / 3.0;
}

// The frame the decoder delivers after positioning at `index`.
cv::Mat decode_at(const fs::path& path, int index) {
    // A new capture for each call, so the position left by earlier reads plays no part in the
    // result.
    cv::VideoCapture capture(path.string());
    capture.set(cv::CAP_PROP_POS_FRAMES, index);
    // Stays empty when the read fails; callers take an empty image to mean that the index has no
    // frame.
    cv::Mat frame;
    capture.read(frame);
    return frame;
}

// The bytes match a reply only at the service's own quality, which these tests expect to be 85 for
// /preview and 80 for /preview_batch.
std::vector<uchar> jpeg(const cv::Mat& image, int quality) {
    std::vector<uchar> bytes;
    cv::imencode(".jpg", image, bytes, {cv::IMWRITE_JPEG_QUALITY, quality});
    return bytes;
}

struct Reply {
    // 0 is no HTTP status and stands for a request without a reply.
    int status = 0;
    std::string content_type;
    std::string body;
    // Parses the body again on each call and throws if it is not JSON, so it does not suit the
    // HTML error pages.
    json parsed() const { return json::parse(body); }
};

// The clips, the service and the uploads are shared by the whole suite. A test may add an upload,
// as the boil rate test does, but must leave the others as they are, because later tests may ask
// for them.
class Preview : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        media = new TempDir();
        // Tests below count on these lengths: 12 frames here make frame 12 the first one refused,
        // and the 40 of long.mp4 are the upper limit for a batch.
        make_clip(*media / "clip.mp4", {.width = 96, .height = 64, .frames = 12, .pattern = "testsrc"});
        make_clip(*media / "long.mp4", {.width = 64, .height = 48, .frames = 40, .pattern = "testsrc2"});
        make_clip(*media / "single.mp4", {.width = 64, .height = 48, .frames = 1});
        make_clip(*media / "smooth.mp4", {.width = 320, .height = 240, .frames = 3, .pattern = "testsrc2"});
        // 30000/1001 is about 29.97003, a rate that cannot be written exactly in a few decimals,
        // so any rounding on the way shows.
        make_clip(*media / "ntsc.mp4",
                  {.width = 64, .height = 48, .frames = 6, .fps = "30000/1001", .pattern = "smptebars"});
        write_file(*media / "notes.txt", "this is not a video\n");
        // Writes its intermediate clip into media as well, so the directory must exist by now.
        make_truncated(*media / "cut.mp4");
        service = new Service();
        clip_id = service->upload_ok(*media / "clip.mp4", "clip.mp4")["upload_id"];
        long_id = service->upload_ok(*media / "long.mp4", "long.mp4")["upload_id"];
        single_id = service->upload_ok(*media / "single.mp4", "single.mp4")["upload_id"];
        smooth_id = service->upload_ok(*media / "smooth.mp4", "smooth.mp4")["upload_id"];
        ntsc_id = service->upload_ok(*media / "ntsc.mp4", "ntsc.mp4")["upload_id"];
        // The upload of a text file under a video's name is accepted; the refusal is expected only
        // when a preview is asked for.
        text_id = service->upload_ok(*media / "notes.txt", "x.mp4")["upload_id"];
        cut_id = service->upload_ok(*media / "cut.mp4", "cut.mp4")["upload_id"];
    }
    static void TearDownTestSuite() {
        delete service;
        delete media;
        service = nullptr;
        media = nullptr;
    }

    // An MP4 whose header is complete but whose picture data is cut off: the
    // decoder opens it and then delivers no frame.
    static void make_truncated(const fs::path& path) {
        const fs::path whole = *media / "whole.mp4";
        // faststart puts the index of the MP4 before the picture data. By default it stands at the
        // end, where the cut would remove it, and the decoder could not even open the file.
        RunResult r = run({ffmpeg_program(), "-nostdin", "-loglevel", "error", "-y", "-f", "lavfi",
                           "-i", "testsrc=size=64x48:rate=25", "-frames:v", "10", "-c:v", "libx264",
                           "-pix_fmt", "yuv420p", "-movflags", "+faststart", whole.string()});
        // A failed ASSERT returns from this helper only, not from the set-up that called it.
        ASSERT_EQ(r.exit_code, 0) << r.err;
        const std::string data = read_file(whole);
        const auto at = data.find("mdat");
        ASSERT_NE(at, std::string::npos);
        // The 4 is the length of "mdat": the file ends right behind the name of the box that would
        // hold the pictures.
        write_file(path, data.substr(0, at + 4));
    }

    static Reply get(const std::string& route, const std::map<std::string, std::string>& query) {
        std::string path = route;
        char sep = '?';
        for (const auto& [k, v] : query) {
            // Names and values are both percent-encoded, so a value may contain & or =. The first
            // pair follows "?", the later ones "&". The map holds each name once, so a repeated
            // parameter cannot be sent this way.
            path += sep + httplib::detail::encode_query_param(k) + "=" + httplib::detail::encode_query_param(v);
            sep = '&';
        }
        auto res = service->client()->Get(path);
        EXPECT_TRUE(res) << path;
        // EXPECT_TRUE does not return, so the missing result is caught here before it is
        // dereferenced. The caller gets status 0, and its own check of the status fails.
        if (!res) return {};
        return {res->status, res->get_header_value("Content-Type"), res->body};
    }

    static TempDir* media;
    static Service* service;
    static std::string clip_id, long_id, single_id, smooth_id, ntsc_id, text_id, cut_id;
};
TempDir* Preview::media = nullptr;
Service* Preview::service = nullptr;
std::string Preview::clip_id, Preview::long_id, Preview::single_id, Preview::smooth_id, Preview::ntsc_id, Preview::text_id, Preview::cut_id;

TEST_F(Preview, AnswersTheFrameAndItsProcessedImage) {
    const Reply r = get("/preview", {{"upload_id", clip_id}, {"frame", "3"}});
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_NE(r.content_type.find("application/json"), std::string::npos);
    const json reply = r.parsed();
    // Just the two images and no further key.
    ASSERT_EQ(reply.size(), 2u);
    const cv::Mat original = decode_jpeg(reply["original"]);
    const cv::Mat effect = decode_jpeg(reply["effect"]);
    ASSERT_EQ(original.size(), cv::Size(96, 64));
    ASSERT_EQ(effect.size(), cv::Size(96, 64));

    // Exactly the JPEGs of the same frame and of its chain with frame index 3.
    const cv::Mat frame = decode_at(*media / "clip.mp4", 3);
    const EffectParams p;
    // The chain takes rows before columns, 64 then 96, while cv::Size above takes the width first.
    const cv::Mat expected = apply_frame_effects(frame, 3, p, make_boil_maps(64, 96, p), 64, 96, FALLBACK_FRAME_RATE);
    // Comparing bytes checks the pixels and the JPEG quality at once.
    EXPECT_EQ(base64_decode(reply["original"]), jpeg(frame, 85));
    EXPECT_EQ(base64_decode(reply["effect"]), jpeg(expected, 85));
    // Rules out a reply that sends the unprocessed frame twice. It rests on the default settings
    // changing this picture.
    EXPECT_NE(base64_decode(reply["effect"]), jpeg(frame, 85));
}

TEST_F(Preview, AnyOrderOfFramesGivesTheFramesThemselves) {
    // Forward steps, a repeat, jumps back and far ahead, the end of the clip,
    // another clip in between.
    const std::vector<int> order = {0, 1, 5, 5, 6, 20, 3, 39, 40, 38, 2, 60, 7, -1, 8, 30};
    for (std::size_t k = 0; k < order.size(); ++k) {
        const int index = order[k];
        SCOPED_TRACE("frame " + std::to_string(index));
        // order[10] is 2, so the other clip is asked for its frame 2 right before this one. A
        // frame mixed up by its number alone would show.
        if (k == 10) {
            ASSERT_EQ(get("/preview", {{"upload_id", clip_id}, {"frame", "2"}}).status, 200);
        }
        const Reply r = get("/preview", {{"upload_id", long_id}, {"frame", std::to_string(index)}});
        // Which indices have a frame is not written down here but taken from the decoder: the
        // service must refuse exactly those for which decode_at returns nothing.
        const cv::Mat frame = decode_at(*media / "long.mp4", index);
        if (frame.empty()) {
            EXPECT_EQ(r.status, 400);
            EXPECT_EQ(r.parsed(), json({{"error", "Cannot read frame"}}));
            continue;
        }
        ASSERT_EQ(r.status, 200) << r.body;
        EXPECT_EQ(base64_decode(r.parsed()["original"]), jpeg(frame, 85));
    }
}

TEST_F(Preview, NoSettingsAndExplicitDefaultsGiveTheSameImages) {
    std::map<std::string, std::string> defaults;
    // The query is built from the table of settings itself, so a setting added there is covered
    // without a change here.
    for (const Setting& setting : settings())
        defaults[setting.name] = value_text(setting, EffectParams{});
    for (const char* route : {"/preview", "/preview_batch"}) {
        SCOPED_TRACE(route);
        std::map<std::string, std::string> explicit_query = defaults;
        explicit_query["upload_id"] = clip_id;
        const Reply plain = get(route, {{"upload_id", clip_id}});
        const Reply full = get(route, explicit_query);
        ASSERT_EQ(plain.status, 200);
        EXPECT_EQ(plain.body, full.body);
        // The counter-check: one setting moved off its default must change the reply, otherwise
        // the equal bodies above would prove little.
        explicit_query["shift"] = "9";
        EXPECT_NE(get(route, explicit_query).body, plain.body);
    }
}

TEST_F(Preview, RefusesWhatItCannotServe) {
    struct Case {
        const char* route;
        std::map<std::string, std::string> query;
        int status;
        const char* error;  // nullptr: the standard error page
    };
    // Well formed as an id, but given to no upload.
    const std::string unknown = "00000000-0000-4000-8000-000000000000";
    // Errors the service words itself come as JSON with 400 or 404, while a value that does not
    // parse or a failure in the chain ends in the standard 500 page. The batch route tells two
    // broken files apart: the text file cannot be opened, whereas the cut clip opens and then
    // yields no frame.
    const std::vector<Case> cases = {
        {"/preview", {}, 404, "Video not found"},
        {"/preview", {{"frame", "0"}}, 404, "Video not found"},
        {"/preview", {{"upload_id", unknown}}, 404, "Video not found"},
        {"/preview", {{"upload_id", ""}}, 404, "Video not found"},
        {"/preview_batch", {}, 404, "Video not found"},
        {"/preview_batch", {{"upload_id", unknown}}, 404, "Video not found"},
        {"/preview", {{"upload_id", clip_id}, {"frame", "12"}}, 400, "Cannot read frame"},
        {"/preview", {{"upload_id", clip_id}, {"frame", "1000"}}, 400, "Cannot read frame"},
        {"/preview", {{"upload_id", text_id}}, 400, "Cannot read frame"},
        {"/preview", {{"upload_id", cut_id}}, 400, "Cannot read frame"},
        {"/preview_batch", {{"upload_id", text_id}}, 400, "Cannot open video"},
        {"/preview_batch", {{"upload_id", cut_id}}, 400, "Cannot read frames"},
        // Every parameter is parsed before the upload is looked up.
        {"/preview", {{"upload_id", unknown}, {"shift", "abc"}}, 500, nullptr},
        {"/preview", {{"shift", "1.5"}}, 500, nullptr},
        {"/preview", {{"upload_id", unknown}, {"frame", "1.0"}}, 500, nullptr},
        {"/preview", {{"upload_id", clip_id}, {"hold", ""}}, 500, nullptr},
        {"/preview", {{"upload_id", clip_id}, {"random", "x"}}, 500, nullptr},
        {"/preview_batch", {{"upload_id", unknown}, {"num_frames", "x"}}, 500, nullptr},
        {"/preview_batch", {{"upload_id", unknown}, {"hold", "0.8"}}, 500, nullptr},
        // Failures inside the chain.
        {"/preview", {{"upload_id", clip_id}, {"hold", "0"}}, 500, nullptr},
        {"/preview_batch", {{"upload_id", clip_id}, {"hold", "0"}}, 500, nullptr},
        {"/preview", {{"upload_id", clip_id}, {"variations", "0"}}, 500, nullptr},
        {"/preview_batch", {{"upload_id", clip_id}, {"variations", "-2"}}, 500, nullptr},
        {"/preview", {{"upload_id", clip_id}, {"region", "0"}}, 500, nullptr},
        {"/preview", {{"upload_id", clip_id}, {"edge_sens", "-0.1"}}, 500, nullptr},
    };
    for (const auto& c : cases) {
        // Names the route and the whole query in a failure, since many cases share the same status
        // and error.
        std::string trace = c.route;
        for (const auto& [k, v] : c.query) trace += " " + k + "=" + v;
        SCOPED_TRACE(trace);
        const Reply r = get(c.route, c.query);
        EXPECT_EQ(r.status, c.status) << r.body;
        // A null error selects the HTML page, which is checked only for its type and the number
        // 500, not for its wording.
        if (c.error) {
            EXPECT_NE(r.content_type.find("application/json"), std::string::npos);
            EXPECT_EQ(r.parsed(), json({{"error", c.error}}));
        } else {
            EXPECT_NE(r.content_type.find("text/html"), std::string::npos);
            EXPECT_NE(r.body.find("500"), std::string::npos);
        }
    }
    // The service goes on serving.
    EXPECT_EQ(get("/preview", {{"upload_id", clip_id}}).status, 200);
}

TEST_F(Preview, BatchReturnsAsManyFramesAsAskedUpToTheClip) {
    struct Case {
        const char* num_frames;  // nullptr: absent
        std::size_t expected;
    };
    // num_frames is brought into the range from 1 to the length of the clip, 40 here, and counts
    // as 30 when absent. So 0 and -3 both give 1, and 41 gives 40.
    const Case cases[] = {{nullptr, 30}, {"0", 1}, {"1", 1}, {"-3", 1}, {"2", 2},
                          {"39", 39}, {"40", 40}, {"41", 40}, {"1000", 40}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.num_frames ? c.num_frames : "absent");
        std::map<std::string, std::string> query = {{"upload_id", long_id}};
        // For the absent case the key is left out altogether, since an empty value would be a
        // different request.
        if (c.num_frames) query["num_frames"] = c.num_frames;
        const Reply r = get("/preview_batch", query);
        ASSERT_EQ(r.status, 200) << r.body;
        const json reply = r.parsed();
        // The two lists of images and the rate, nothing else.
        ASSERT_EQ(reply.size(), 3u);
        EXPECT_EQ(reply["original_frames"].size(), c.expected);
        EXPECT_EQ(reply["effect_frames"].size(), c.expected);
        EXPECT_EQ(reply["fps"], 25.0);
    }
}

TEST_F(Preview, BatchOfAOneFrameClipHasOneFrame) {
    // The clip's length wins over the request from above, 30 to 1, and the minimum of one frame
    // from below, 0 to 1.
    for (const char* num_frames : {"30", "1", "0"}) {
        const Reply r = get("/preview_batch", {{"upload_id", single_id}, {"num_frames", num_frames}});
        ASSERT_EQ(r.status, 200) << r.body;
        EXPECT_EQ(r.parsed()["original_frames"].size(), 1u) << num_frames;
        EXPECT_EQ(r.parsed()["effect_frames"].size(), 1u) << num_frames;
    }
    // The only frame has index 0, so 1 is already past the end.
    EXPECT_EQ(get("/preview", {{"upload_id", single_id}, {"frame", "1"}}).status, 400);
}

TEST_F(Preview, BatchFramesComeInOrderWithTheirOwnFrameIndex) {
    const Reply r = get("/preview_batch", {{"upload_id", clip_id}, {"num_frames", "12"}, {"hold", "1"},
                                           {"variations", "5"}, {"ca_red", "2"}});
    ASSERT_EQ(r.status, 200) << r.body;
    const json reply = r.parsed();
    const auto frames = decode_frames(*media / "clip.mp4");
    // Both lengths are asserted before the loop indexes the lists.
    ASSERT_EQ(reply["original_frames"].size(), frames.size());
    ASSERT_EQ(reply["effect_frames"].size(), frames.size());
    // Has to repeat the settings of the query above; the other fields keep their defaults on both
    // sides.
    EffectParams p;
    p.hold = 1;
    p.variations = 5;
    p.ca_red = 2;
    // The maps are made from the size and the settings, without a frame number, so one set serves
    // the whole clip.
    const auto maps = make_boil_maps(64, 96, p);
    for (std::size_t i = 0; i < frames.size(); ++i) {
        SCOPED_TRACE("frame " + std::to_string(i));
        // The position in the batch is the frame index given to the chain, so a batch that
        // numbered its frames otherwise would not match wherever the effect varies with the index.
        const cv::Mat expected = apply_frame_effects(frames[i], static_cast<int>(i), p, maps, 64, 96, FALLBACK_FRAME_RATE);
        EXPECT_EQ(base64_decode(reply["original_frames"][i]), jpeg(frames[i], 80));
        EXPECT_EQ(base64_decode(reply["effect_frames"][i]), jpeg(expected, 80));
    }
}

TEST_F(Preview, FirstBatchFrameMatchesTheSingleFramePreview) {
    // Sent unchanged to both routes: /preview answers despite num_frames, and without a frame
    // parameter it gives frame 0.
    const std::map<std::string, std::string> settings = {
        {"upload_id", smooth_id}, {"wave_type", "sine"}, {"shift", "6"}, {"ca_blue", "-2"},
        {"hold", "1"}, {"num_frames", "2"}};
    const Reply single = get("/preview", settings);
    const Reply batch = get("/preview_batch", settings);
    ASSERT_EQ(single.status, 200);
    ASSERT_EQ(batch.status, 200);
    const cv::Mat a = decode_jpeg(single.parsed()["effect"]);
    const cv::Mat b = decode_jpeg(batch.parsed()["effect_frames"][0]);
    const cv::Mat c = decode_jpeg(batch.parsed()["effect_frames"][1]);
    // The two replies are encoded at different qualities, so their bytes cannot be equal to each
    // other; the decoded images may differ by less than 3 levels on average.
    EXPECT_LT(mean_abs_diff(a, b), 3.0);
    // Frame 1 must lie more than twice as far from the single preview as frame 0 does: with 1
    // level between a and b, a and c must be over 2 apart. So the match belongs to frame 0 and not
    // to just any similar frame.
    EXPECT_LT(mean_abs_diff(a, b) * 2, mean_abs_diff(a, c));

    // Both come from the same processed image, encoded at 85 and at 80.
    EffectParams p;
    p.wave_type = BlendType::sine;
    p.shift = 6;
    p.ca_blue = -2;
    p.hold = 1;
    const cv::Mat frame = decode_frames(*media / "smooth.mp4")[0];
    // Both encodings are checked against this one image, rows first, 240 then 320.
    const cv::Mat effect = apply_frame_effects(frame, 0, p, make_boil_maps(240, 320, p), 240, 320, FALLBACK_FRAME_RATE);
    EXPECT_EQ(base64_decode(single.parsed()["effect"]), jpeg(effect, 85));
    EXPECT_EQ(base64_decode(batch.parsed()["effect_frames"][0]), jpeg(effect, 80));
}

TEST_F(Preview, BatchReportsTheDecodersFrameRateUnrounded) {
    const Reply r = get("/preview_batch", {{"upload_id", ntsc_id}, {"num_frames", "2"}});
    ASSERT_EQ(r.status, 200) << r.body;
    const json reply = r.parsed();
    // Asserted first, because get<double> throws on a value that is not a number.
    ASSERT_TRUE(reply["fps"].is_number());
    // The tolerance of 1e-9 leaves room for floating-point error only: 29.97 is off by about 3e-5
    // and fails.
    EXPECT_NEAR(reply["fps"].get<double>(), 30000.0 / 1001.0, 1e-9);
    EXPECT_EQ(reply["original_frames"].size(), 2u);
}

// A still picture boiled at 12 drawings a second: in the single-frame and
// the batch preview alike, a frame differs from the one before exactly where
// floor(i / fps x 12) changes, the clip's own rate numbering the frames.
TEST_F(Preview, BoilRateChangesTheDrawingWhereItsTimeSays) {
    struct Case {
        const char* fps;
        std::vector<int> changes;
    };
    // At 30 fps frame 2 lies at 2 / 30 x 12 = 0.8 and still has drawing 0; frame 3 lies at 1.2 and
    // has drawing 1. Frames 5, 8 and 10 reach 2, 3.2 and 4, which makes the steps alternate
    // between 3 and 2. The lists stop at 20 because the clips have 21 frames.
    const Case cases[] = {
        {"24", {2, 4, 6, 8, 10, 12, 14, 16, 18, 20}},
        {"30", {3, 5, 8, 10, 13, 15, 18, 20}},
        {"60", {5, 10, 15, 20}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.fps) + " fps");
        // Lossless, so that every decoded frame is the same picture.
        const fs::path path = *media / (std::string("still_") + c.fps + ".mkv");
        make_clip(path, {.width = 64, .height = 48, .frames = 21, .fps = c.fps, .pattern = "smptebars",
                         .codec = "ffv1"});
        const std::string id = service->upload_ok(path, "still.mkv")["upload_id"];
        // hold is 3, yet the changes expected at 24 fps come every 2 frames: with boil_rate given,
        // time decides and not hold.
        std::map<std::string, std::string> query = {
            {"upload_id", id}, {"boil_rate", "12"}, {"variations", "8"}, {"hold", "3"}};
        std::vector<std::string> singles;
        for (int i = 0; i < 21; ++i) {
            query["frame"] = std::to_string(i);
            const Reply r = get("/preview", query);
            ASSERT_EQ(r.status, 200) << r.body;
            singles.push_back(r.parsed()["effect"]);
        }
        // The batch gets the same settings without the frame parameter, and enough frames to cover
        // the whole clip.
        query.erase("frame");
        query["num_frames"] = "21";
        const Reply batch = get("/preview_batch", query);
        ASSERT_EQ(batch.status, 200) << batch.body;
        const json frames = batch.parsed()["effect_frames"];
        ASSERT_EQ(frames.size(), 21u);
        std::vector<int> single_changes, batch_changes;
        for (int i = 1; i < 21; ++i) {
            // The picture stands still, so a difference between neighbours can come only from the
            // drawing. The comparison starts at 1, as frame 0 has none before it.
            if (singles[i] != singles[i - 1]) single_changes.push_back(i);
            if (frames[i] != frames[i - 1]) batch_changes.push_back(i);
        }
        // The whole lists are compared, so a change too many fails just as a missing one does.
        EXPECT_EQ(single_changes, c.changes);
        EXPECT_EQ(batch_changes, c.changes);
    }
}

}  // namespace
}  // namespace qm::test

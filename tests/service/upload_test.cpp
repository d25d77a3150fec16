// POST /upload over real HTTP: stored files, probing, the name rules and the
// request size limit.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "service/config.h"
#include "service/names.h"
#include "service/state.h"
#include "system/files.h"
#include "tests/support/media.h"
#include "tests/support/raw_http.h"
#include "tests/support/service.h"

namespace qm::test {
namespace {
namespace fs = std::filesystem;

// A set, because directory_iterator gives entries in no fixed order. Only bare names are kept, and
// a folder that does not exist throws instead of counting as empty.
std::set<std::string> files_in(const fs::path& dir) {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
    return names;
}

// The media folder is made once for the suite, since encoding a clip is slow, and tests may add
// files to it. The service is new for each test, so counts of stored files start from an empty
// uploads folder.
class Upload : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        media = new TempDir();
        make_clip(*media / "clip.mp4", {.width = 160, .height = 90, .frames = 12});
        write_file(*media / "notes.txt", "this is not a video\n");
    }
    static void TearDownTestSuite() {
        delete media;
        media = nullptr;
    }
    void SetUp() override { service = std::make_unique<Service>(); }

    static TempDir* media;
    std::unique_ptr<Service> service;
};
TempDir* Upload::media = nullptr;

TEST_F(Upload, StoresEveryContainerUnderTheSameNameAndAnswersItsProbe) {
    struct Case {
        const char* client_name;
    };
    // The same MP4 bytes are sent each time and only the client's name changes, so neither its
    // extension nor its folders may show in the stored name, which is the id plus "_input.mp4".
    const Case cases[] = {{"clip.mp4"}, {"Movie.MOV"}, {"a.b.mkv"}, {"dir/sub/take.avi"}, {"noext"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.client_name);
        auto reply = service->upload_ok(*media / "clip.mp4", c.client_name);
        std::string id = reply["upload_id"];
        // A UUID in text is 32 hex digits and 4 hyphens. Index 14 opens the third group, after 8 +
        // 1 + 4 + 1 characters, and holds the version digit.
        EXPECT_EQ(id.size(), 36u);
        EXPECT_EQ(id[14], '4');  // version-4 UUID
        EXPECT_EQ(reply["total_frames"], 12);
        EXPECT_EQ(reply["width"], 160);
        EXPECT_EQ(reply["height"], 90);
        EXPECT_EQ(reply["fps"], 25.0);
        fs::path stored = service->uploads() / (id + "_input.mp4");
        ASSERT_TRUE(fs::exists(stored));
        // Comparing whole contents shows that the upload is kept byte for byte, not re-encoded or
        // remuxed.
        EXPECT_EQ(read_file(stored), read_file(*media / "clip.mp4"));
    }
}

// A file that cannot be decoded is still a successful upload: it gets an id and is stored, and
// only the probe values tell that nothing was read.
TEST_F(Upload, AcceptsAFileTheDecoderCannotReadWithZeroes) {
    auto reply = service->upload_ok(*media / "notes.txt", "x.mp4");
    EXPECT_EQ(reply["total_frames"], 0);
    EXPECT_EQ(reply["width"], 0);
    EXPECT_EQ(reply["height"], 0);
    EXPECT_EQ(reply["fps"], 24.0);  // as the preview routes report an unknown rate
    EXPECT_TRUE(fs::exists(service->uploads() / (reply["upload_id"].get<std::string>() + "_input.mp4")));
}

// A raw H.264 stream has no container to state a frame count (the decoder
// reports a huge negative one): its frames are counted.
TEST_F(Upload, CountsTheFramesOfAStreamWithoutAContainer) {
    // 37 is not a multiple of the key frame interval of 10, so an answer rounded to whole groups,
    // 30 or 40, would fail.
    make_clip(*media / "raw.h264", {.width = 96, .height = 64, .frames = 37, .keyint = 10});
    const auto reply = service->upload_ok(*media / "raw.h264", "raw.mp4");
    EXPECT_EQ(reply["total_frames"], 37);
    EXPECT_EQ(reply["width"], 96);
    EXPECT_EQ(reply["height"], 64);
    const std::string id = reply["upload_id"];
    // Asking for far more frames than exist makes the batch return each frame once, which checks
    // the probe's count against what the preview really decodes.
    auto batch = service->client()->Get("/preview_batch?num_frames=1000&upload_id=" + id);
    ASSERT_TRUE(batch);
    ASSERT_EQ(batch->status, 200) << batch->body;
    EXPECT_EQ(nlohmann::json::parse(batch->body)["effect_frames"].size(), 37u);
}

TEST_F(Upload, TheSameFileTwiceGivesTwoUploads) {
    auto first = service->upload_ok(*media / "clip.mp4", "clip.mp4");
    auto second = service->upload_ok(*media / "clip.mp4", "clip.mp4");
    EXPECT_NE(first["upload_id"], second["upload_id"]);
    // Exactly two, as this test's service started with no uploads.
    EXPECT_EQ(files_in(service->uploads()).size(), 2u);
    // Both are registered: each previews on its own.
    for (const auto& reply : {first, second}) {
        auto res = service->client()->Get("/preview?upload_id=" + reply["upload_id"].get<std::string>());
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 200);
    }
}

TEST_F(Upload, RefusesRequestsWithoutAUsableFilePart) {
    struct Case {
        const char* what;
        // Each item is name, content, file name, content type. httplib writes no filename
        // parameter when the file name is empty, which makes the first case a plain form field.
        httplib::MultipartFormDataItems items;
        const char* error;
    };
    const Case cases[] = {
        {"plain form field named video", {{"video", "abc", "", ""}}, "No video file"},
        {"file part under another name", {{"clip", "abc", "clip.mp4", "video/mp4"}}, "No video file"},
        {"no parts at all", {}, "No video file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto res = service->client()->Post("/upload", c.items);
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 400);
        EXPECT_EQ(nlohmann::json::parse(res->body)["error"], c.error);
    }
    // Checked once after the loop, so it covers all the cases: a refused request must leave
    // nothing behind.
    EXPECT_TRUE(files_in(service->uploads()).empty());
}

// The body is written by hand because httplib's own multipart items cannot express filename="": an
// empty name is left out altogether.
TEST_F(Upload, DistinguishesAnEmptyFileNameFromAMissingOne) {
    const std::string boundary = "----qmboundary";
    auto post = [&](const std::string& disposition) {
        std::string body = "--" + boundary + "\r\nContent-Disposition: form-data; " + disposition +
                           "\r\nContent-Type: application/octet-stream\r\n\r\nabc\r\n--" + boundary +
                           "--\r\n";
        return service->client()->Post("/upload", body,
                                       "multipart/form-data; boundary=" + boundary);
    };
    auto empty_name = post("name=\"video\"; filename=\"\"");
    ASSERT_TRUE(empty_name);
    EXPECT_EQ(empty_name->status, 400);
    EXPECT_EQ(nlohmann::json::parse(empty_name->body)["error"], "No file selected");

    auto no_name = post("name=\"video\"");
    ASSERT_TRUE(no_name);
    EXPECT_EQ(nlohmann::json::parse(no_name->body)["error"], "No video file");
    EXPECT_TRUE(files_in(service->uploads()).empty());
}

// The body mentions "video" as a JSON key, yet only a multipart file part counts, whatever the
// declared type.
TEST_F(Upload, ABodyThatIsNotMultipartHasNoVideoFile) {
    for (const char* type : {"text/plain", "application/octet-stream", "application/json"}) {
        SCOPED_TRACE(type);
        auto res = service->client()->Post("/upload", "{\"video\": 1}", type);
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 400);
        EXPECT_EQ(nlohmann::json::parse(res->body)["error"], "No video file");
    }
}

TEST_F(Upload, AnUnfinishedMultipartBodyStoresNothing) {
    const std::string boundary = "xyz";
    // httplib sets Content-Length from this string, so the request is complete as HTTP and only
    // its multipart structure is cut short. The part's headers are valid, so the refusal comes
    // from the missing end.
    std::string body = "--" + boundary +
                       "\r\nContent-Disposition: form-data; name=\"video\"; filename=\"c.mp4\"\r\n\r\n" +
                       std::string(5000, 'a');  // no closing boundary
    auto res = service->client()->Post("/upload", body, "multipart/form-data; boundary=" + boundary);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 400);
    EXPECT_TRUE(files_in(service->uploads()).empty());
}

// Streams a multipart body of exactly total bytes whose "video" part holds
// zeroes, without building it in memory.
RawReply upload_of_size(int port, std::uint64_t total) {
    const std::string boundary = "qm-size-limit";
    const std::string open = "--" + boundary +
                             "\r\nContent-Disposition: form-data; name=\"video\"; filename=\"big.mp4\"\r\n"
                             "Content-Type: application/octet-stream\r\n\r\n";
    const std::string close = "\r\n--" + boundary + "--\r\n";
    // The part's headers and the closing boundary take 146 bytes here, so a total of 1048576
    // leaves 1048430 zeroes. The subtraction is unsigned: total must be at least those 146 bytes
    // or it wraps to a huge count.
    const std::uint64_t content = total - open.size() - close.size();
    return raw_request(
        port,
        "POST /upload HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: multipart/form-data; boundary=" +
            boundary,
        total, [&](const auto& send) {
            // A false from send ends the body early, here and in the loop, as can happen when the
            // service refuses the request before reading all of it.
            if (!send(open.data(), open.size())) return;
            std::string zeroes(1 << 20, '\0');
            for (std::uint64_t left = content; left > 0;) {
                // Whole 1 MiB blocks go out until less than one is left, then just the remainder,
                // so the body comes to total bytes exactly.
                std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, zeroes.size()));
                if (!send(zeroes.data(), n)) return;
                left -= n;
            }
            send(close.data(), close.size());
        });
}

TEST_F(Upload, RefusesABodyOneByteOverTheLimitAndReadsOneExactlyAtIt) {
    // The limit applies to the whole request body, multipart framing included, not to the video
    // alone. The service must also leave no partial file when it refuses.
    RawReply over = upload_of_size(service->port(), REQUEST_SIZE_LIMIT + 1);
    EXPECT_EQ(over.status, 413);
    EXPECT_NE(over.body.find("413"), std::string::npos);
    EXPECT_TRUE(files_in(service->uploads()).empty());

    RawReply at = upload_of_size(service->port(), REQUEST_SIZE_LIMIT);
    ASSERT_EQ(at.status, 200) << at.body;
    auto reply = nlohmann::json::parse(at.body);
    // Zeroes are no video, so this upload is accepted with a frame count of 0, like the text file
    // above.
    EXPECT_EQ(reply["total_frames"], 0);
    fs::path stored = service->uploads() / (reply["upload_id"].get<std::string>() + "_input.mp4");
    // The stored file is the body less its 146 bytes of framing. The margin of 300 leaves room for
    // that while still proving that nearly everything was written.
    EXPECT_GT(fs::file_size(stored), REQUEST_SIZE_LIMIT - 300);
    // The file is about as large as the limit, so it goes as soon as it is measured.
    fs::remove(stored);
}

// The name is what follows the last slash, less its last extension. Leading dots belong to the
// name, so ".mp4" stays whole, a backslash is an ordinary character, and an empty result becomes
// "video".
TEST(SourceName, FollowsTheExtensionRule) {
    const std::pair<const char*, const char*> cases[] = {
        {"clip.mov", "clip"},   {"a.b.mp4", "a.b"},     {".mp4", ".mp4"},     {"..mp4", "..mp4"},
        {"name.", "name"},      {"dir/sub/", "video"},  {"dir/My Clip.MP4", "My Clip"},
        {"", "video"},          {"noext", "noext"},     {"Anim.GIF", "Anim"},  {"...", "..."},
        {"x/.hidden", ".hidden"}, {"a\\b.mp4", "a\\b"},
    };
    for (const auto& [name, expected] : cases) EXPECT_EQ(source_name_from_filename(name), expected) << name;
}

// Base and extension joined give the name back. Only the last dot splits, and a trailing dot is
// itself the extension, so "name." gives "name" and ".".
TEST(SplitExtension, KeepsLeadingDotsInTheBase) {
    const std::tuple<const char*, const char*, const char*> cases[] = {
        {"clip_boiled.mp4", "clip_boiled", ".mp4"}, {"notes", "notes", ""},
        {".hidden", ".hidden", ""}, {"..mp4", "..mp4", ""}, {"a.b.c", "a.b", ".c"}, {"name.", "name", "."},
    };
    for (const auto& [name, base, ext] : cases) {
        auto [b, e] = split_extension(name);
        EXPECT_EQ(b, base) << name;
        EXPECT_EQ(e, ext) << name;
    }
}

TEST(UploadLimit, ComesFromTheEnvironment) {
    struct Case {
        const char* value;
        // No value means that the setting is refused, which differs from the default given when
        // the variable is not set.
        std::optional<std::size_t> bytes;
    };
    // The number is in MiB: unset gives 500 x 1048576 = 524288000 bytes, and "2048" gives
    // 2147483648, more than a signed 32-bit integer holds. Zero is refused; it does not mean
    // unlimited.
    const Case cases[] = {{nullptr, 524'288'000}, {"1", 1u << 20}, {"2048", 2048ull << 20},
                          {"0", std::nullopt},    {"-5", std::nullopt}, {"1.5", std::nullopt},
                          {"", std::nullopt},     {"lots", std::nullopt}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value ? c.value : "not set");
        EXPECT_EQ(max_upload_bytes_from(c.value), c.bytes);
    }
    // A service told 1 MiB refuses a byte more and takes exactly that.
    Service small(ServiceOptions{.env = {{"QM_MAX_UPLOAD_MB", "1"}}});
    EXPECT_EQ(upload_of_size(small.port(), (1u << 20) + 1).status, 413);
    EXPECT_EQ(upload_of_size(small.port(), 1u << 20).status, 200);
    // One that cannot read the value says so and keeps the default.
    Service wrong(ServiceOptions{.env = {{"QM_MAX_UPLOAD_MB", "lots"}}});
    // This is the size the 1 MiB service refused, so its success shows that the unreadable value
    // set no small limit.
    EXPECT_EQ(upload_of_size(wrong.port(), (1u << 20) + 1).status, 200);
    EXPECT_NE(wrong.stderr_text().find("QM_MAX_UPLOAD_MB"), std::string::npos);
}

}  // namespace
}  // namespace qm::test

// GET /preview_stream over real HTTP: frames in order from a start frame,
// each the images /preview gives for the frame; looping; bad requests; and
// the work stops once the client goes away.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <glib.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "tests/support/media.h"
#include "tests/support/service.h"

namespace qm::test {
namespace {
using nlohmann::json;

// Reads the service's frame stream as a client does and checks its records, its refusals and its
// end. The bytes come in chunks of whatever size: read_stream appends them to a buffer,
// take_records moves complete records out of it, and the number of frames so far decides whether
// to read on. The images are then put into base64 to be compared with the replies of /preview. The
// processor time of the service shows whether it still works after a disconnect.
struct StreamFrame {
    // Carries the frame number and the rate, and under "original" and "effect" the byte lengths of
    // the two images.
    json header;
    std::string original;  // JPEG bytes
    std::string effect;
};

// Splits complete records off the front of the bytes received so far.
void take_records(std::string& bytes, std::vector<StreamFrame>& frames) {
    // A record is a 4-byte header length, the JSON header, the original and the effect. A header
    // of 50 bytes with images of 1000 and 1200 makes 2254 bytes in all.
    for (;;) {
        if (bytes.size() < 4) return;
        // Read as unsigned, since a plain char of 0x80 or more may be negative and would spoil the
        // length.
        const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
        // The length is big-endian: bytes 0, 0, 1, 44 give 256 + 44 = 300. Widening to size_t
        // first keeps the top byte out of the sign bit of an int.
        const std::size_t length = (std::size_t{p[0]} << 24) | (std::size_t{p[1]} << 16) |
                                   (std::size_t{p[2]} << 8) | p[3];
        // An incomplete record leaves the buffer as it is, for the next chunk to continue. The
        // header is parsed only when whole, as a cut-off one would make json::parse throw.
        if (bytes.size() < 4 + length) return;
        const json header = json::parse(bytes.substr(4, length));
        const std::size_t original = header.at("original"), effect = header.at("effect");
        if (bytes.size() < 4 + length + original + effect) return;
        frames.push_back({header, bytes.substr(4 + length, original),
                          bytes.substr(4 + length + original, effect)});
        // Erased only after both images have been copied out. The loop then goes on, because one
        // chunk may complete several records.
        bytes.erase(0, 4 + length + original + effect);
    }
}

std::string base64(const std::string& bytes) {
    // The returned text belongs to the caller and must go back through g_free, after the copy into
    // out.
    gchar* text = g_base64_encode(reinterpret_cast<const guchar*>(bytes.data()), bytes.size());
    std::string out(text);
    g_free(text);
    return out;
}

// The service's processor time so far, in clock ticks.
long long cpu_ticks(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), {});
    // The program's name, the second field, stands in parentheses and may itself contain spaces or
    // parentheses, so splitting starts behind the last one. The + 2 skips it and the space, which
    // leaves field 3 as the first.
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    long long utime = 0, stime = 0;
    // i is the field's number counted from 1: 14 is the user time, 15 the system time.
    for (int i = 3; fields >> field; ++i) {
        if (i == 14) utime = std::stoll(field);
        if (i == 15) {
            stime = std::stoll(field);
            break;
        }
    }
    return utime + stime;
}

class PreviewStream : public ::testing::Test {
protected:
    void SetUp() override {
        make_clip(dir / "clip.mp4", {.width = 96, .height = 72, .frames = 10});
        upload_id = service.upload_ok(dir / "clip.mp4", "clip.mp4").at("upload_id");
    }
    // Reads the stream until it ends or `wanted` frames have come.
    std::vector<StreamFrame> read_stream(httplib::Params params, std::size_t wanted = 1000) {
        params.emplace("upload_id", upload_id);
        std::vector<StreamFrame> frames;
        std::string bytes;
        // The client is local, so its connection closes when this returns; the test of a client
        // that went away relies on that.
        auto client = service.client();
        client->Get("/preview_stream", params, httplib::Headers{},
                    [&](const char* data, std::size_t size) {
                        bytes.append(data, size);
                        take_records(bytes, frames);
                        // Returning false makes httplib cancel the request, which is how a looping
                        // stream is left.
                        return frames.size() < wanted;
                    });
        return frames;
    }
    TempDir dir;
    Service service;
    std::string upload_id;
};

TEST_F(PreviewStream, FramesInOrderEachThePreviewOfItsFrame) {
    const httplib::Params settings = {
        {"noise_type", "grain_fine"}, {"noise_intensity", "0.2"}, {"max_width", "48"},
        {"shift", R"([{"frame": 0, "value": 2}, {"frame": 9, "value": 8}])"}};
    httplib::Params params = settings;
    params.emplace("frame", "4");
    const std::vector<StreamFrame> frames = read_stream(params);
    // The clip has 10 frames, so a start at 4 gives 4 to 9, and without loop the stream ends there
    // by itself.
    ASSERT_EQ(frames.size(), 6u);
    auto client = service.client();
    for (std::size_t i = 0; i < frames.size(); ++i) {
        const int n = 4 + static_cast<int>(i);
        SCOPED_TRACE(n);
        EXPECT_EQ(frames[i].header.at("frame"), n);
        EXPECT_EQ(frames[i].header.at("fps"), 25.0);
        httplib::Params single = settings;
        single.emplace("upload_id", upload_id);
        single.emplace("frame", std::to_string(n));
        const auto r = client->Get("/preview", single, httplib::Headers{});
        ASSERT_TRUE(r);
        ASSERT_EQ(r->status, 200);
        const json preview = json::parse(r->body);
        // The stream sends raw JPEG bytes and /preview sends base64 in JSON, so the raw bytes are
        // encoded before the comparison.
        EXPECT_EQ(base64(frames[i].original), preview.at("original"));
        EXPECT_EQ(base64(frames[i].effect), preview.at("effect"));
    }
    // Looping: after the last frame, frame 0 again.
    const auto looped = read_stream({{"frame", "8"}, {"loop", "1"}}, 5);
    ASSERT_EQ(looped.size(), 5u);
    std::vector<int> numbers;
    for (const auto& f : looped) numbers.push_back(f.header.at("frame"));
    EXPECT_EQ(numbers, (std::vector<int>{8, 9, 0, 1, 2}));
    // Looping over a range, [3, 6) here, from a frame within it.
    const auto ranged = read_stream({{"frame", "4"}, {"loop", "1"}, {"loop_start", "3"}, {"loop_end", "6"}}, 6);
    ASSERT_EQ(ranged.size(), 6u);
    numbers.clear();
    for (const auto& f : ranged) numbers.push_back(f.header.at("frame"));
    // Six frames from 4 pass the end of the range twice, which shows that the jump goes to
    // loop_start and not to the frame the stream began with.
    EXPECT_EQ(numbers, (std::vector<int>{4, 5, 3, 4, 5, 3}));
}

TEST_F(PreviewStream, RefusesBadRequests) {
    struct Case {
        httplib::Params params;
        int status;
        std::string error;
    };
    // Frame 7 lies beyond [3, 6). The range [3, 3) is empty, so it does not hold frame 3 although
    // it starts there.
    const Case cases[] = {
        {{{"frame", "-1"}}, 400, "frame must be from 0 to 9"},
        {{{"frame", "10"}}, 400, "frame must be from 0 to 9"},
        {{{"loop", "2"}}, 400, "loop must be 0 or 1"},
        {{{"frame", "7"}, {"loop", "1"}, {"loop_start", "3"}, {"loop_end", "6"}}, 400,
         "the loop [loop_start, loop_end) must hold the frame"},
        {{{"frame", "3"}, {"loop", "1"}, {"loop_start", "3"}, {"loop_end", "3"}}, 400,
         "the loop [loop_start, loop_end) must hold the frame"},
        {{{"max_height", "0"}}, 400, "max_height must be a whole number of pixels above 0"},
        {{{"hold", R"([{"frame": 0, "value": 99}])"}}, 400,
         "hold: key at frame 0: 99 is out of range (1 to 8)"},
    };
    auto client = service.client();
    for (const Case& c : cases) {
        httplib::Params params = c.params;
        params.emplace("upload_id", upload_id);
        const auto r = client->Get("/preview_stream", params, httplib::Headers{});
        ASSERT_TRUE(r);
        // A refusal is an ordinary reply with its own status, so it must be settled before any
        // frame is sent.
        EXPECT_EQ(r->status, c.status);
        EXPECT_EQ(json::parse(r->body).at("error"), c.error);
    }
    const auto unknown = client->Get("/preview_stream?upload_id=nothing");
    ASSERT_TRUE(unknown);
    EXPECT_EQ(unknown->status, 404);
}

TEST_F(PreviewStream, StopsWorkingOnceTheClientGoesAway) {
    // A looping stream never ends by itself; the client reads two frames and
    // closes the connection.
    const auto frames = read_stream({{"loop", "1"}}, 2);
    ASSERT_EQ(frames.size(), 2u);
    // Gives the service time to notice the closed connection and finish the work in hand before
    // the first reading.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const long long before = cpu_ticks(service.pid());
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    const long long after = cpu_ticks(service.pid());
    // Two ticks leave room for idle housekeeping; at the usual 100 ticks a second that is 20 ms of
    // processor time within 700 ms.
    EXPECT_LE(after - before, 2) << "the service still works for a client that went away";
    auto client = service.client();
    // A service that had died would use no processor time either, so it must still answer.
    EXPECT_EQ(client->Get("/config")->status, 200);
}

}  // namespace
}  // namespace qm::test

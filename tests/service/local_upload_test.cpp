// Files the desktop program reads where they lie: registered by the code that
// registers uploads, so they answer what /upload answers for the same file,
// beyond the upload limit; written to the records, so a restarted service
// still knows them; and when retention retires one, the user's file stays.
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <opencv2/imgcodecs.hpp>

#include "service/local_upload.h"
#include "service/records.h"
#include "service/retention.h"
#include "service/state.h"
#include "system/disk.h"
#include "tests/support/media.h"
#include "tests/support/process.h"
#include "tests/support/service.h"
#include "tests/support/zip_maker.h"
#include "tests/video/gif_writer.h"

namespace qm::test {
namespace {
namespace fs = std::filesystem;
using nlohmann::json;

std::set<std::string> names_in(const fs::path& folder) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().string());
    return names;
}

json without_id(json reply) {
    reply.erase("upload_id");
    return reply;
}

// The user's files: a clip, a GIF and a zip of a PNG sequence, each of
// them larger than the 1-byte upload limit of the service that reads them.
class LocalUpload : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        user = new TempDir();
        make_clip(*user / "clip.mp4", {.width = 96, .height = 64, .frames = 12, .fps = "30"});
        write_gif(*user / "anim.gif", flat_gif(40, 30, {5, 5, 10}));
        const fs::path frames = *user / "frames";
        fs::create_directories(frames);
        for (int i = 0; i < 3; ++i)
            cv::imwrite((frames / ("shot_" + std::to_string(1001 + i) + ".png")).string(),
                        cv::Mat(30, 40, CV_8UC3, cv::Scalar(40 * i, 200, 90)));
        write_zip(*user / "shots.zip", entries_of_folder(frames));
    }
    static void TearDownTestSuite() { delete user; }

    // An in-process service on `data` with its records there, as the desktop
    // program keeps it.
    static std::unique_ptr<ServiceState> service_on(const fs::path& data, int keep_days = 0) {
        ServiceConfig config;
        config.upload_folder = data / "uploads";
        config.output_folder = data / "outputs";
        config.records_file = data / "quivermark.db";
        config.max_upload_bytes = 1;
        config.keep_days = keep_days;
        fs::create_directories(config.upload_folder);
        fs::create_directories(config.output_folder);
        auto state = std::make_unique<ServiceState>(config);
        restore_records(*state);
        return state;
    }

    static TempDir* user;
};
TempDir* LocalUpload::user = nullptr;

TEST_F(LocalUpload, AnswersAsAnUploadAndIsKnownAfterARestart) {
    TempDir data;
    const Service uploads_to;  // the same files uploaded, for comparison
    std::map<std::string, std::string> ids;
    {
        auto state = service_on(data.path());
        for (const char* name : {"clip.mp4", "anim.gif", "shots.zip"}) {
            SCOPED_TRACE(name);
            const std::string before = read_file(*user / name);
            const std::set<std::string> stored_before = names_in(state->config.upload_folder);
            const json local = register_local_upload(*state, (*user / name).string());
            ASSERT_TRUE(local.contains("upload_id")) << local;
            const std::string id = local["upload_id"];
            ids[name] = id;
            EXPECT_EQ(without_id(local), without_id(uploads_to.upload_ok(*user / name, name)));
            EXPECT_TRUE(local.contains("fps"));
            EXPECT_EQ(read_file(*user / name), before);

            // A clip is read where it lies: nothing is stored. A GIF or a
            // zip becomes the service's own clip, and nothing else stays.
            std::set<std::string> stored = names_in(state->config.upload_folder);
            for (const std::string& earlier : stored_before) stored.erase(earlier);
            const bool video = std::string(name) == "clip.mp4";
            EXPECT_EQ(stored, video ? std::set<std::string>{}
                                    : std::set<std::string>{id + "_input.mp4"});
            const UploadRecord record = *state->uploaded_videos.get(id);
            EXPECT_EQ(record.local, video);
            if (video) {
                EXPECT_EQ(record.path, fs::canonical(*user / name).string());
            }
        }
        EXPECT_EQ(ids.size(), 3u);
        EXPECT_DOUBLE_EQ(register_local_upload(*state, (*user / "clip.mp4").string())["fps"].get<double>(),
                         30.0);
    }

    // The service of the next start knows them all from the records.
    const Service restarted({.data_folder = data.path()});
    for (const auto& [name, id] : ids) {
        SCOPED_TRACE(name);
        auto preview = restarted.client()->Get(("/preview?frame=1&upload_id=" + id).c_str());
        ASSERT_TRUE(preview);
        EXPECT_EQ(preview->status, 200) << preview->body;
    }
}

// Retention: a local registration unused for keep_days is forgotten, in the
// registry and the records, but the user's file stays; a converted GIF's
// clip is ours and goes. One in use stays, one whose file is gone goes.
TEST_F(LocalUpload, RetiringARegistrationLeavesTheUsersFile) {
    TempDir data, own;
    for (const char* name : {"old.mp4", "held.mp4", "gone.mp4"})
        fs::copy_file(*user / "clip.mp4", own / name);
    fs::copy_file(*user / "anim.gif", own / "old.gif");
    auto state = service_on(data.path(), 1);
    std::map<std::string, std::string> ids;
    for (const char* name : {"old.mp4", "held.mp4", "gone.mp4", "old.gif"})
        ids[name] = register_local_upload(*state, (own / name).string()).at("upload_id");

    const FileTime now = std::chrono::system_clock::now();
    const FileTime old = now - std::chrono::hours(24 * 3);
    for (const char* name : {"old.mp4", "held.mp4", "old.gif"}) ASSERT_TRUE(set_file_times(own / name, old, old));
    const fs::path gif_clip = state->config.upload_folder / (ids["old.gif"] + "_input.mp4");
    ASSERT_TRUE(set_file_times(gif_clip, old, old));
    fs::remove(own / "gone.mp4");

    const auto hold = state->files_in_use.hold(ids["held.mp4"]);
    const std::vector<fs::path> removed = remove_unused_files(*state, now);
    EXPECT_EQ(removed, std::vector<fs::path>{gif_clip});

    for (const char* name : {"old.mp4", "held.mp4", "old.gif"}) {
        SCOPED_TRACE(name);
        EXPECT_TRUE(fs::is_regular_file(own / name));
    }
    EXPECT_EQ(read_file(own / "old.mp4"), read_file(*user / "clip.mp4"));
    EXPECT_EQ(read_file(own / "old.gif"), read_file(*user / "anim.gif"));
    for (const char* name : {"old.mp4", "gone.mp4", "old.gif"}) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(state->uploaded_videos.get(ids[name]));
    }
    ASSERT_TRUE(state->uploaded_videos.get(ids["held.mp4"]));
    std::vector<std::string> stored;
    for (const RecordStore::Row& row : state->records->uploads()) stored.push_back(row.id);
    EXPECT_EQ(stored, std::vector<std::string>{ids["held.mp4"]});
}

}  // namespace
}  // namespace qm::test

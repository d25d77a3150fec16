// A full disk: the service's folders on a small tmpfs (mounted for the test,
// which needs root). An upload or a render that does not fit fails with a
// message naming the folder, leaves nothing of itself and harms no other
// file; the service goes on serving, and once there is room again the same
// request succeeds.
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <random>
#include <set>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/support/media.h"
#include "tests/support/process.h"
#include "tests/support/service.h"
#include "tests/video/gif_writer.h"

namespace qm::test {
namespace {
namespace fs = std::filesystem;
using nlohmann::json;

// A tmpfs of the given size mounted on a folder of a fresh temporary folder,
// unmounted with the object.
class SmallDisk {
public:
    explicit SmallDisk(const std::string& size) {
        fs::create_directory(path());
        const RunResult mounted =
            run({"mount", "-t", "tmpfs", "-o", "size=" + size, "tmpfs", path().string()});
        mounted_ = mounted.exit_code == 0;
        error_ = mounted.err;
    }
    ~SmallDisk() {
        if (!mounted_) return;
        // Everything that used it has ended by now; should something still
        // hold it, it is detached all the same.
        if (run({"umount", path().string()}).exit_code != 0) run({"umount", "-l", path().string()});
    }
    SmallDisk(const SmallDisk&) = delete;
    SmallDisk& operator=(const SmallDisk&) = delete;

    bool mounted() const { return mounted_; }
    const std::string& error() const { return error_; }
    fs::path path() const { return dir_ / "disk"; }
    std::uintmax_t available() const { return fs::space(path()).available; }

    // Fills the disk with a file of its own until about `left` bytes remain.
    void leave(std::uintmax_t left) {
        const std::uintmax_t now = available() + (fs::exists(filler()) ? fs::file_size(filler()) : 0);
        ASSERT_GT(now, left);
        fs::remove(filler());
        write_file(filler(), std::string(now - left, 'f'));
    }
    void empty_filler() { fs::remove(filler()); }
    fs::path filler() const { return path() / "filler.bin"; }

private:
    TempDir dir_;
    bool mounted_ = false;
    std::string error_;
};

std::string random_bytes(std::size_t size, unsigned seed) {
    std::mt19937 gen(seed);
    std::string bytes(size, '\0');
    for (char& c : bytes) c = static_cast<char>(gen() & 0xff);
    return bytes;
}

// A GIF of coloured noise: small as a GIF, large once converted to a clip.
GifSpec noise_gif() {
    std::mt19937 gen(7);
    GifSpec spec;
    spec.width = 160;
    spec.height = 120;
    for (int i = 0; i < 256; ++i)
        spec.global_palette.push_back({static_cast<std::uint8_t>(gen()), static_cast<std::uint8_t>(gen()),
                                       static_cast<std::uint8_t>(gen())});
    for (int f = 0; f < 4; ++f) {
        GifFrameSpec frame;
        frame.delay_cs = 10;
        frame.pixels.resize(static_cast<std::size_t>(spec.width) * spec.height);
        for (auto& p : frame.pixels) p = static_cast<std::uint8_t>(gen());
        spec.frames.push_back(frame);
    }
    return spec;
}

json status_when_ended(const Service& service, const std::string& job_id) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    for (;;) {
        json record = json::parse(service.client()->Get(("/status/" + job_id).c_str())->body);
        if (record["status"] != "processing") return record;
        if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("job never ended");
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

std::set<std::string> names_in(const fs::path& folder) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().string());
    return names;
}

TEST(DiskFull, UploadsAndRendersThatDoNotFitFailCleanlyAndSucceedOnceThereIsRoom) {
    if (::geteuid() != 0) GTEST_SKIP() << "mounting a small tmpfs for a full disk needs root";
    TempDir media;
    make_clip(media / "clip.mp4", {.width = 320, .height = 240, .frames = 30});
    write_file(media / "big.mp4", random_bytes(3 << 20, 1));
    write_gif(media / "noise.gif", noise_gif());
    const std::uintmax_t gif_size = fs::file_size(media / "noise.gif");

    SmallDisk disk("24m");
    if (!disk.mounted()) GTEST_SKIP() << "no tmpfs could be mounted: " << disk.error();
    {
        Service service({.data_folder = disk.path()});
        const json clip = service.upload_ok(media / "clip.mp4", "clip.mp4");
        const fs::path clip_file = service.uploads() / (clip["upload_id"].get<std::string>() + "_input.mp4");
        const std::string clip_bytes = read_file(clip_file);
        ASSERT_EQ(clip_bytes, read_file(media / "clip.mp4"));
        const std::set<std::string> uploads_before = names_in(service.uploads());
        const std::string no_room_uploads = "Not enough disk space: " + service.uploads().string();
        const std::string no_room_outputs = "Not enough disk space: " + service.outputs().string();
        std::uintmax_t filler_size = 0;
        // Every file not of the failed request is as it was.
        auto others_intact = [&] {
            EXPECT_EQ(names_in(service.uploads()), uploads_before);
            EXPECT_TRUE(names_in(service.outputs()).empty());
            EXPECT_TRUE(read_file(clip_file) == clip_bytes);
            EXPECT_EQ(fs::file_size(disk.filler()), filler_size);
            auto config = service.client()->Get("/config");
            ASSERT_TRUE(config);
            EXPECT_EQ(config->status, 200);
        };

        struct UploadCase {
            const char* name;
            fs::path file;
            std::uintmax_t left;
        };
        const UploadCase uploads[] = {
            {"an upload larger than the room left", media / "big.mp4", 1 << 20},
            {"a GIF whose clip is larger than the room left", media / "noise.gif", gif_size + (64 << 10)},
        };
        for (const UploadCase& c : uploads) {
            SCOPED_TRACE(c.name);
            disk.leave(c.left);
            filler_size = fs::file_size(disk.filler());
            auto res = service.upload(c.file, c.file.filename().string());
            ASSERT_TRUE(res);
            EXPECT_EQ(res->status, 507);
            EXPECT_EQ(json::parse(res->body), json({{"error", no_room_uploads}}));
            others_intact();
        }

        // A render whose output fills the disk (static noise hardly
        // compresses).
        const json settings = {{"upload_id", clip["upload_id"]}, {"noise_type", "static"},
                               {"noise_intensity", "0.5"}};
        disk.leave(256 << 10);
        filler_size = fs::file_size(disk.filler());
        auto res = service.client()->Post("/process", settings.dump(), "application/json");
        ASSERT_TRUE(res);
        ASSERT_EQ(res->status, 200);
        const json failed = status_when_ended(service, json::parse(res->body)["job_id"]);
        EXPECT_EQ(failed, json({{"status", "error"}, {"progress", 0}, {"message", no_room_outputs}}));
        others_intact();

        // With room again, the same requests succeed.
        disk.empty_filler();
        for (const UploadCase& c : uploads) {
            SCOPED_TRACE(c.name);
            auto again = service.upload(c.file, c.file.filename().string());
            ASSERT_TRUE(again);
            EXPECT_EQ(again->status, 200) << again->body;
        }
        res = service.client()->Post("/process", settings.dump(), "application/json");
        ASSERT_TRUE(res);
        ASSERT_EQ(res->status, 200);
        const std::string job_id = json::parse(res->body)["job_id"];
        EXPECT_EQ(status_when_ended(service, job_id)["status"], "complete");
        EXPECT_GT(fs::file_size(service.outputs() / (job_id + "_lineboil.mp4")), 256u << 10);
    }  // the service ends before its disk goes
}

}  // namespace
}  // namespace qm::test

// Unused uploads and renders are removed after keep_days, with their registry
// entries; files in use, and files the service did not make, never are.
#include <chrono>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "service/config.h"
#include "service/job_runner.h"
#include "service/retention.h"
#include "service/state.h"
#include "system/disk.h"
#include "system/ids.h"
#include "tests/support/media.h"
#include "tests/support/process.h"
#include "tests/support/service.h"
#include "tests/support/wait.h"

namespace qm::test {
namespace {
namespace fs = std::filesystem;
using nlohmann::json;
using std::chrono::hours;

// Checks the removal of unused upload and render files at two levels. The direct tests build a
// ServiceState over temporary folders, give files chosen ages, and pass remove_unused_files its
// own "now", so 14 days can go by without waiting. The later tests start a real Service, where the
// pass runs during start-up, and then look at the folders or at the time of last use that requests
// leave on the files. Age is counted from that last use, so the steps that write, use and date a
// file have to come in a fixed order: the dating comes last, or a write would make the file new
// again.
constexpr hours DAY(24);

// Lists one level only and takes a link or a folder by its own name, so a leftover of either kind
// shows up in the comparison. A folder that does not exist makes the iterator throw, which fails
// the test.
std::set<std::string> names_in(const fs::path& folder) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().string());
    return names;
}

// A name is owned when it starts with a lower-case UUID followed by an underscore, even with
// nothing after it. The refused rows each break one part of that: a dot or the end in place of the
// underscore, capitals, a last group of 11 digits, or an underscore where the first hyphen
// belongs.
TEST(DataFileOwner, OnlyNamesTheServiceMakes) {
    const std::string id = "0b9b2e8d-9120-4978-ae50-bc5693595c26";
    const struct {
        std::string name;
        bool owned;
    } cases[] = {
        {id + "_input.mp4", true},
        {id + "_lineboil_frames.mkv", true},
        {id + "_", true},
        {id + ".mp4", false},
        {id, false},
        {"0B9B2E8D-9120-4978-AE50-BC5693595C26_input.mp4", false},
        {"0b9b2e8d-9120-4978-ae50-bc5693595c2_input.mp4", false},
        {"0b9b2e8d_9120-4978-ae50-bc5693595c26_input.mp4", false},
        {"holiday.mp4", false},
        {"", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The test creates no such file: the answer has to come from the path's last component.
        // The empty name leaves a path ending in a slash, which has no file name to own.
        const auto owner = data_file_owner(fs::path("/data/uploads") / c.name);
        EXPECT_EQ(owner.has_value(), c.owned);
        // EXPECT_EQ lets the test go on after a failure, so the optional is checked again before
        // it is read.
        if (owner) {
            EXPECT_EQ(*owner, id);
        }
    }
}

// The pass itself, at a chosen moment, over files of chosen ages, with a job
// that renders and one that waits.
TEST(RetentionPass, RemovesWhatNothingUsedAndKeepsWhatIsInUse) {
    TempDir dir;
    // An encoder that never finishes: the first job renders until the end.
    const fs::path stall = dir / "stall-ffmpeg";
    // With exec the sleep replaces the shell, so the process started as the encoder is the
    // sleeping one, and ending it leaves no child behind.
    write_file(stall, "#!/bin/sh\nexec sleep 600\n");
    fs::permissions(stall, fs::perms(0755));
    ServiceConfig config;
    config.upload_folder = dir / "data" / "uploads";
    config.output_folder = dir / "data" / "outputs";
    config.ffmpeg_path = stall.string();
    // One render at a time keeps the second job in the queue, which gives the pass a waiting
    // source as well as one being rendered.
    config.max_renders = 1;
    config.keep_days = 14;
    fs::create_directories(config.upload_folder);
    fs::create_directories(config.output_folder);
    auto state = std::make_shared<ServiceState>(config);

    // Taken once and used for the files' ages and for the passes, so the time the test itself
    // takes cannot push a file over the limit.
    const FileTime now = std::chrono::system_clock::now();
    // One day on either side of the 14 that keep_days allows: 15 days is past it, 13 is within it.
    const FileTime old = now - 15 * DAY, recent = now - 13 * DAY;
    struct File {
        const char* label;
        fs::path path;
        FileTime time;
        bool removed;
    };
    // Both helpers build the names the service uses, an identifier followed by a tail, so the
    // files made here count as its own unless a row deliberately breaks the pattern.
    auto upload_file = [&](const std::string& id) { return config.upload_folder / (id + "_input.mp4"); };
    auto output_file = [&](const std::string& id, const char* tail) {
        return config.output_folder / (id + tail);
    };
    const std::string old_upload = new_uuid(), recent_upload = new_uuid(), held_upload = new_uuid(),
                      used_upload = new_uuid(), rendering_upload = new_uuid(),
                      waiting_upload = new_uuid(), old_job = new_uuid(), recent_job = new_uuid(),
                      stale_job = new_uuid(), other = new_uuid();

    // The jobs first: starting marks their sources used.
    make_clip(upload_file(rendering_upload), {.width = 64, .height = 48, .frames = 4});
    // The second job gets its own copy under its own identifier, so that each source is kept for
    // the sake of its own job.
    fs::copy_file(upload_file(rendering_upload), upload_file(waiting_upload));
    const std::string rendering_job = new_uuid(), waiting_job = new_uuid();
    for (const auto& [job_id, upload] : {std::pair{rendering_job, rendering_upload},
                                         std::pair{waiting_job, waiting_upload}}) {
        RenderJob job;
        job.input_path = upload_file(upload).string();
        job.output_path = output_file(job_id, "_lineboil.mp4").string();
        job.encoder = config.ffmpeg_path;
        // The order of the two starts matters: the first takes the only render slot, and the
        // second is then the one expected to report "Queued (1 ahead)".
        state->jobs->start(job_id, job);
    }
    // The pass must meet a job that is really rendering, so the test waits until the first status
    // message has been replaced. The stalled encoder keeps it from finishing in the meantime.
    wait_for([&] { return state->processing_status.get(rendering_job)->message != "Starting..."; },
             "the first job under way");
    ASSERT_EQ(state->processing_status.get(waiting_job)->message, "Queued (1 ahead)");

    // The removed column describes the first pass only. Old files marked false are kept for
    // different reasons: a hold, a recent use, a running or queued job, or a name that is not the
    // service's. Some of those reasons end later in the test.
    const File files[] = {
        {"an old upload", upload_file(old_upload), old, true},
        {"a recent upload", upload_file(recent_upload), recent, false},
        {"an upload being previewed", upload_file(held_upload), old, false},
        {"an upload used since", upload_file(used_upload), old, false},
        {"the rendering job's source", upload_file(rendering_upload), old, false},
        {"the waiting job's source", upload_file(waiting_upload), old, false},
        {"the rendering job's frames", output_file(rendering_job, "_lineboil_video.mp4"), old, false},
        {"an old render", output_file(old_job, "_lineboil.mp4"), old, true},
        {"a recent render", output_file(recent_job, "_lineboil.webm"), recent, false},
        {"a render's leftover", output_file(stale_job, "_lineboil_frames.mkv"), old, true},
        {"a file of another name", config.upload_folder / "holiday.mp4", old, false},
        {"an identifier without a part", config.output_folder / (other + ".mp4"), old, false},
    };
    // The two sources already exist and must stay real clips while the jobs use them, so only
    // absent files are filled with their label.
    for (const File& f : files)
        if (!fs::exists(f.path)) write_file(f.path, f.label);
    // A link named like an upload, and a folder: neither is looked into.
    const fs::path outside = dir / "elsewhere.mp4";
    write_file(outside, "not the service's");
    // The link has a name the service would own and points outside its folders, so a pass that
    // followed it could reach a file that is not the service's.
    const fs::path link = upload_file(other);
    fs::create_symlink(outside, link);
    const fs::path folder = output_file(other, "_lineboil");
    fs::create_directory(folder);
    // The name inside belongs to old_job, whose render is removed from the folder above. Only its
    // place, one level down, sets it apart.
    write_file(folder / (old_job + "_lineboil.mp4"), "inside a folder");
    // Dated after the contents are in place, because adding a file to a folder renews the folder's
    // own time. All of these are then old enough to go by age alone.
    for (const fs::path& p : {outside, link, folder, folder / (old_job + "_lineboil.mp4")})
        ASSERT_TRUE(set_file_times(p, old, old)) << p;
    // This also takes back the mark that starting the jobs left on their sources. With 15-day-old
    // times, only the jobs themselves can keep those files.
    for (const File& f : files) ASSERT_TRUE(set_file_times(f.path, f.time, f.time)) << f.label;
    // Has to follow the loop above, which would otherwise set this file back to 15 days and have
    // it removed.
    ASSERT_TRUE(mark_used(upload_file(used_upload)));

    // Registry entries of the files.
    for (const std::string& id : {old_upload, recent_upload, held_upload, used_upload})
        state->uploaded_videos.put(id, UploadRecord{upload_file(id).string(), 4, 64, 48, "clip"});
    // Two finished jobs get a status and a save name each. stale_job gets neither, so its leftover
    // also shows that a file without registry entries is removed.
    for (const auto& [id, tail] : {std::pair{old_job, "_lineboil.mp4"}, std::pair{recent_job, "_lineboil.webm"}}) {
        state->processing_status.put(
            id, JobStatus{JobState::complete, 100, "Complete!", output_file(id, tail).string()});
        state->job_save_names.put(id, "clip_boiled.mp4");
    }

    // Collects what the pass says it removed, to be compared with what is really gone from the
    // disk.
    std::set<fs::path> removed;
    {
        // The hold lasts until the end of this block. It covers the first pass and is released
        // before the second, which must then take the same file.
        const FilesInUse::Hold previewing = state->files_in_use.hold(held_upload);
        for (const fs::path& p : remove_unused_files(*state, now)) removed.insert(p);
    }
    std::set<fs::path> expected;
    for (const File& f : files) {
        SCOPED_TRACE(f.label);
        EXPECT_EQ(fs::exists(f.path), !f.removed);
        if (f.removed) expected.insert(f.path);
    }
    // Equality works both ways: a removal that was not reported fails, and so does a reported path
    // outside the table, such as the link or the folder.
    EXPECT_EQ(removed, expected);
    EXPECT_EQ(read_file(outside), "not the service's");
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_TRUE(fs::exists(folder / (old_job + "_lineboil.mp4")));

    // The removed files' entries went with them; the others stay.
    EXPECT_FALSE(state->uploaded_videos.get(old_upload));
    // These three stay for different reasons: a recent time, a hold, and a use recorded after the
    // file was dated.
    for (const std::string& id : {recent_upload, held_upload, used_upload})
        EXPECT_TRUE(state->uploaded_videos.get(id)) << id;
    EXPECT_FALSE(state->processing_status.get(old_job));
    EXPECT_FALSE(state->job_save_names.get(old_job));
    EXPECT_TRUE(state->processing_status.get(recent_job));
    EXPECT_TRUE(state->job_save_names.get(recent_job));
    // The job is still unfinished after the pass, so its source was kept beside live work and not
    // beside a job that had already failed.
    EXPECT_EQ(state->processing_status.get(rendering_job)->status, JobState::processing);

    // Once the jobs have ended and the preview is over, their old files go
    // too; a day later, so do the recent ones.
    state->jobs->shutdown();
    // (A cancelled job takes its own files with it.)
    EXPECT_FALSE(fs::exists(output_file(rendering_job, "_lineboil_video.mp4")));
    // The sources are dated again so that nothing the jobs or their shutdown did to the times can
    // keep them. The held upload needs no such step, as its time is still 15 days old.
    for (const fs::path& p : {upload_file(rendering_upload), upload_file(waiting_upload)})
        ASSERT_TRUE(set_file_times(p, old, old)) << p;
    // The same "now" as before: what changed is that the jobs and the hold are gone, so age alone
    // decides.
    remove_unused_files(*state, now);
    for (const std::string& id : {held_upload, rendering_upload, waiting_upload})
        EXPECT_FALSE(fs::exists(upload_file(id))) << id;
    EXPECT_FALSE(state->uploaded_videos.get(held_upload));
    EXPECT_TRUE(fs::exists(upload_file(recent_upload)));
    // Two days on, the recent files are 13 + 2 = 15 days old and past the limit. The used upload
    // was marked at about "now", so it is only some 2 days old and stays.
    remove_unused_files(*state, now + 2 * DAY);
    EXPECT_FALSE(fs::exists(upload_file(recent_upload)));
    EXPECT_FALSE(fs::exists(output_file(recent_job, "_lineboil.webm")));
    EXPECT_FALSE(state->processing_status.get(recent_job));
    // Compares the whole folder, so any unexpected survivor would show too. The link and
    // holiday.mp4 outlast all three passes, whatever their age.
    EXPECT_EQ(names_in(config.upload_folder),
              (std::set<std::string>{"holiday.mp4", link.filename().string(),
                                     upload_file(used_upload).filename().string()}));
}

// Zero turns removal off; it does not mean "older than zero days", which would take this file at
// once. An age of 3650 days rules out that it was kept for being recent.
TEST(RetentionPass, KeepDaysZeroKeepsEverything) {
    TempDir dir;
    ServiceConfig config;
    config.upload_folder = dir / "uploads";
    config.output_folder = dir / "outputs";
    config.keep_days = 0;
    fs::create_directories(config.upload_folder);
    fs::create_directories(config.output_folder);
    ServiceState state(config);
    const fs::path file = config.upload_folder / (new_uuid() + "_input.mp4");
    write_file(file, "clip");
    const FileTime long_ago = std::chrono::system_clock::now() - 3650 * DAY;
    ASSERT_TRUE(set_file_times(file, long_ago, long_ago));
    EXPECT_TRUE(remove_unused_files(state, std::chrono::system_clock::now()).empty());
    EXPECT_TRUE(fs::exists(file));
}

// An unset variable gives the default of 14, while a value that is set but is not a whole number
// of zero or more gives no result. The empty string belongs to the second group, so it is not
// treated as unset.
TEST(RetentionConfig, KeepDays) {
    const struct {
        const char* value;
        std::optional<int> days;
    } cases[] = {{nullptr, 14}, {"0", 0}, {"1", 1}, {"30", 30}, {"-1", std::nullopt},
                 {"", std::nullopt}, {"2w", std::nullopt}, {"1.5", std::nullopt}};
    for (const auto& c : cases) {
        // The first row's value is a null pointer, which cannot be printed as text, so the trace
        // names it in words.
        SCOPED_TRACE(c.value ? c.value : "not set");
        EXPECT_EQ(keep_days_from(c.value), c.days);
    }
}

// The real service at start-up, over folders whose files' times were set
// with touch -d.
TEST(RetentionAtStartUp, RemovesOldFilesAndKeepsTheRest) {
    // The names are made once, outside the loop, because the table of cases refers to them. Each
    // case writes the same names into a fresh data folder.
    const std::string old_upload = new_uuid() + "_input.mp4", old_render = new_uuid() + "_lineboil.mp4",
                      old_leftover = new_uuid() + "_lineboil_palette.png",
                      week_upload = new_uuid() + "_input.mp4", new_render = new_uuid() + "_lineboil.gif";
    struct Case {
        const char* keep_days;  // nullptr: not set
        std::set<std::string> uploads, outputs;  // what stays
    };
    // With the default of 14 days the files aged 20, 15 and 30 days go and the one of 8 days
    // stays. With 5 days that one goes too. holiday.mp4 is a year old and stays in each case
    // because of its name.
    const Case cases[] = {
        {nullptr, {week_upload, "holiday.mp4"}, {new_render}},
        {"0", {old_upload, week_upload, "holiday.mp4"}, {old_render, old_leftover, new_render}},
        {"5", {"holiday.mp4"}, {new_render}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.keep_days ? c.keep_days : "not set");
        TempDir data;
        fs::create_directories(data / "uploads");
        fs::create_directories(data / "outputs");
        const struct {
            fs::path path;
            const char* age;
        } files[] = {
            {data / "uploads" / old_upload, "20 days ago"},
            {data / "uploads" / week_upload, "8 days ago"},
            {data / "uploads" / "holiday.mp4", "1 year ago"},
            {data / "outputs" / old_render, "15 days ago"},
            {data / "outputs" / old_leftover, "30 days ago"},
            {data / "outputs" / new_render, "1 hour ago"},
        };
        for (const auto& f : files) {
            write_file(f.path, "data");
            // Dated before the service starts, since the pass belongs to start-up. Without other
            // options touch sets access and modification time alike, so neither is left recent.
            ASSERT_EQ(run({"touch", "-d", f.age, f.path.string()}).exit_code, 0);
        }
        ServiceOptions options{.data_folder = data.path()};
        // Set only when the case has a value, so the first case really runs without the variable
        // and not with an empty one.
        if (c.keep_days) options.env["QM_KEEP_DAYS"] = c.keep_days;
        Service service(options);  // started: the pass is done
        EXPECT_EQ(names_in(service.uploads()), c.uploads);
        EXPECT_EQ(names_in(service.outputs()), c.outputs);
    }
}

// Every use of an upload or a render moves its last use to now.
TEST(RetentionAtStartUp, UsesAreRecordedOnTheFiles) {
    TempDir media;
    make_clip(media / "clip.mp4", {.width = 64, .height = 48, .frames = 6});
    Service service;
    const std::string id = service.upload_ok(media / "clip.mp4", "clip.mp4")["upload_id"];
    const fs::path upload = service.uploads() / (id + "_input.mp4");
    const FileTime old = std::chrono::system_clock::now() - 20 * DAY;
    // An hour's margin is wide enough for a slow run and far from the 20 days the files are set
    // back. A file whose time cannot be read counts as not used.
    auto used_now = [](const fs::path& path) {
        const auto used = last_used_time(path);
        return used && *used > std::chrono::system_clock::now() - hours(1);
    };

    struct Use {
        const char* what;
        std::function<void()> act;
    };
    // Filled by the render below and read by the download and the save. The lambdas capture it by
    // reference, so they see the value once that render has run.
    std::string job_id;
    const Use upload_uses[] = {
        {"a preview", [&] { ASSERT_EQ(service.client()->Get("/preview?frame=1&upload_id=" + id)->status, 200); }},
        {"a batch", [&] { ASSERT_EQ(service.client()->Get("/preview_batch?num_frames=3&upload_id=" + id)->status, 200); }},
        {"a render", [&] {
             auto res = service.client()->Post("/process", json({{"upload_id", id}}).dump(), "application/json");
             ASSERT_EQ(res->status, 200);
             job_id = json::parse(res->body).at("job_id");
             // Waits for the end and not just the acceptance of the job, because the second half
             // of the test needs the finished output file.
             wait_for([&] {
                 return json::parse(service.client()->Get(("/status/" + job_id).c_str())->body)["status"] != "processing";
             }, "the render's end");
         }},
    };
    // The file is set back before each use and checked to look old, so a mark left by the use
    // before cannot pass for this one's. An ASSERT inside act leaves only the lambda, and the
    // check after it still runs.
    for (const Use& use : upload_uses) {
        SCOPED_TRACE(use.what);
        ASSERT_TRUE(set_file_times(upload, old, old));
        ASSERT_FALSE(used_now(upload));
        use.act();
        EXPECT_TRUE(used_now(upload));
    }
    // The path can be built only now, as job_id is empty until the render has been requested.
    const fs::path output = service.outputs() / (job_id + "_lineboil.mp4");
    ASSERT_TRUE(fs::exists(output));
    const Use output_uses[] = {
        {"a download", [&] { ASSERT_EQ(service.client()->Get(("/download/" + job_id).c_str())->status, 200); }},
        {"a save", [&] { ASSERT_EQ(service.client()->Post(("/save/" + job_id).c_str())->status, 200); }},
    };
    for (const Use& use : output_uses) {
        SCOPED_TRACE(use.what);
        ASSERT_TRUE(set_file_times(output, old, old));
        ASSERT_FALSE(used_now(output));
        use.act();
        EXPECT_TRUE(used_now(output));
    }
}

}  // namespace
}  // namespace qm::test

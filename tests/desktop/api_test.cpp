// The bridge object with a stand-in Save dialog: where saves land, the
// proposed name and file type of each output format, presets, the fallback
// into ~/Downloads, cancellation, and the remembered folder.
#include "desktop/api.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <optional>

#include <gtest/gtest.h>

#include "service/delivery.h"
#include "service/state.h"
#include "system/disk.h"
#include "system/files.h"
#include "system/ids.h"
#include "tests/support/media.h"
#include "tests/support/process.h"

namespace qm::desktop {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::read_file;
using test::TempDir;
using test::write_file;

// Runs the bridge's calls against a real ServiceState and real files, with no window open. For
// each test the fixture builds its own HOME, a data folder for the preferences and one finished
// job whose output is a copy of a small clip; make_api joins these to a dialog. A typical test
// sets the dialog's answer or failure, makes a call, then compares the JSON reply, the files on
// disk, the recorded dialog calls and the preferences text. The fixture leaves ~/Downloads
// uncreated, so tests of the fallback make it themselves and others can check that it stays
// absent.
const std::string SAVE_NAME = "clip_boiled.mp4";

// A Save dialog that records its calls and gives a set answer or fails.
struct FakeDialog {
    struct Call {
        std::string directory;
        std::string name;
        std::vector<std::string> file_types;
    };
    // Left at its default it stands for a dismissed dialog, which the bridge answers with
    // "cancelled".
    DialogAnswer answer;
    // When set, it wins over answer: the dialog throws this text.
    std::optional<std::string> failure;
    std::vector<Call> calls;

    // The returned function holds a pointer to this object, so the FakeDialog must outlive the Api
    // that uses it and must not be moved. In return, a change to answer or failure takes effect on
    // the next call.
    SaveDialog function() {
        return [this](const std::string& directory, const std::string& name,
                      const std::vector<std::string>& file_types) -> DialogAnswer {
            // Recorded before the failure is thrown, so a dialog that could not be shown is
            // counted as well.
            calls.push_back({directory, name, file_types});
            if (failure) throw std::runtime_error(*failure);
            return answer;
        };
    }
};

// Only the clip is shared between tests, which read or copy it and never change it. Everything
// else lives in dir_ and is new for each test, because GoogleTest constructs a fresh fixture
// object every time.
class ApiTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        clip_dir_ = new TempDir;
        test::make_clip(*clip_dir_ / "clip.mp4", {.width = 64, .height = 48, .frames = 10});
    }
    static void TearDownTestSuite() {
        delete clip_dir_;
        clip_dir_ = nullptr;
    }

    // The order matters: the old HOME is read before it is replaced, and the outputs folder must
    // exist before add_job copies the clip into it.
    void SetUp() override {
        // The value is copied into a string because the pointer from getenv may not survive
        // setenv. If HOME was not set, saved_home_ stays empty and TearDown unsets it again.
        if (const char* home = std::getenv("HOME")) saved_home_ = home;
        fs::create_directories(home());
        ::setenv("HOME", home().c_str(), 1);
        fs::create_directories(data());
        prefs_path_ = data() / "prefs.json";
        fs::create_directories(dir_ / "outputs");
        job_id_ = add_job(JobState::complete, SAVE_NAME);
    }

    // The environment belongs to the whole process. Without this, later tests would see a HOME
    // inside a temporary folder that is about to go.
    void TearDown() override {
        if (saved_home_) ::setenv("HOME", saved_home_->c_str(), 1);
        else ::unsetenv("HOME");
    }

    // A job with a copy of the clip as its output, named with the
    // extension of the job's format; its id.
    std::string add_job(JobState status, const std::optional<std::string>& save_name,
                        const std::string& extension = ".mp4") {
        // A new id for every job keeps the output files apart. The file's own name differs from
        // the save name, so a save that used it instead would be noticed.
        const std::string id = new_uuid();
        const fs::path output = dir_ / "outputs" / (id + "_lineboil" + extension);
        fs::copy_file(clip(), output);
        // A distinctive mode and time, which a save must keep.
        fs::permissions(output, fs::perms(0640));
        fs::last_write_time(output, fs::file_time_type::clock::now() - std::chrono::hours(30));
        // Unfinished and failed jobs get an output path and an existing file too, so their refusal
        // has to come from the state and not from a missing file.
        service_->processing_status.put(
            id, JobStatus{status, status == JobState::complete ? 100 : 40, "",
                          std::optional<std::string>(output.string())});
        // With no name given there is no entry at all, which is the case where the bridge proposes
        // its own.
        if (save_name) service_->job_save_names.put(id, *save_name);
        return id;
    }
    // Only for ids made by add_job: neither the lookup nor the path is checked before it is
    // dereferenced.
    fs::path output_of(const std::string& id) const {
        return *service_->processing_status.get(id)->output_path;
    }

    static fs::path clip() { return *clip_dir_ / "clip.mp4"; }
    fs::path home() const { return dir_ / "home"; }
    fs::path downloads() const { return home() / "Downloads"; }
    fs::path data() const { return dir_ / "data"; }
    bool prefs_exist() const { return fs::exists(prefs_path_); }
    // The bridge object as the launcher makes it, with the given dialog.
    Api make_api(SaveDialog dialog = window_save_dialog) const {
        // Every bridge of a test shares service_ and the preferences path, so making a second one
        // acts like a restart of the application. Left to its default, the dialog is the window's
        // own, which throws WindowError here.
        return Api(service_, prefs_path_, std::move(dialog));
    }

    // The saved copy has the render's bytes, permission bits and time.
    void expect_copy_of_output(const fs::path& copy) const {
        // The assertion leaves only this helper, not the test calling it. The comparison is always
        // with the output of job_id_, so copies of other jobs need their own checks.
        ASSERT_TRUE(fs::is_regular_file(copy)) << copy;
        EXPECT_EQ(read_file(copy), read_file(output_of(job_id_)));
        EXPECT_EQ(fs::status(copy).permissions(), fs::perms(0640));
        // Compared after the save has marked the render as used, so that mark must leave the
        // render's modification time alone.
        EXPECT_EQ(fs::last_write_time(copy), fs::last_write_time(output_of(job_id_)));
    }

    static TempDir* clip_dir_;
    TempDir dir_;
    std::shared_ptr<ServiceState> service_ = std::make_shared<ServiceState>(ServiceConfig{});
    // Handed to the bridge when it is made; a test that wants another path must change this before
    // calling make_api.
    fs::path prefs_path_;
    std::optional<std::string> saved_home_;
    std::string job_id_;
};
TempDir* ApiTest::clip_dir_ = nullptr;

// Gives the exact text the bridge writes, including the space after the colon and no final line
// break. The folder is not escaped, so it suits only plain ASCII paths without quotes or
// backslashes.
std::string prefs_for(const fs::path& folder) {
    return "{\"last_save_dir\": \"" + folder.string() + "\"}";
}

TEST_F(ApiTest, SavesWhereTheDialogSaysAndRemembersTheFolder) {
    struct Case {
        DialogAnswer answer;  // relative to the chosen folder
        std::string saved_as;
    };
    const fs::path movies = home() / "Movies";
    fs::create_directories(movies);
    // The extension is added unless the name already ends in it, in upper or lower case: clip.MP4
    // stays, while clip.mov becomes clip.mov.mp4. From a list of paths the first one counts.
    const std::vector<Case> cases = {
        {std::string("clip"), "clip.mp4"},
        {std::string("clip.MP4"), "clip.MP4"},
        {std::string("clip.mov"), "clip.mov.mp4"},
        {std::string("clip.mp4"), "clip.mp4"},
        {std::vector<std::string>{"first", "second.mp4"}, "first.mp4"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.saved_as);
        fs::remove_all(movies);
        fs::create_directories(movies);
        // The pass before has remembered Movies; without this the dialog would open there and not
        // in ~/Downloads.
        fs::remove(prefs_path_);
        FakeDialog dialog;
        if (auto* path = std::get_if<std::string>(&c.answer)) dialog.answer = (movies / *path).string();
        else {
            std::vector<std::string> paths;
            for (const auto& p : std::get<std::vector<std::string>>(c.answer))
                paths.push_back((movies / p).string());
            dialog.answer = paths;
        }
        Api api = make_api(dialog.function());

        const json result = api.save_output(job_id_);

        EXPECT_EQ(result, json({{"ok", true}, {"path", (movies / c.saved_as).string()}}));
        expect_copy_of_output(movies / c.saved_as);
        // One entry means that no temporary file, and no second copy without the extension, was
        // left beside the save.
        EXPECT_EQ(std::distance(fs::directory_iterator(movies), fs::directory_iterator()), 1);
        ASSERT_EQ(dialog.calls.size(), 1u);
        // The folder is proposed although it does not exist, and the last check of this loop shows
        // that proposing it does not create it.
        EXPECT_EQ(dialog.calls[0].directory, downloads().string());
        EXPECT_EQ(dialog.calls[0].name, SAVE_NAME);
        EXPECT_EQ(dialog.calls[0].file_types, std::vector<std::string>{"MP4 video (*.mp4)"});
        EXPECT_EQ(read_file(prefs_path_), prefs_for(movies));
        EXPECT_FALSE(fs::exists(downloads()));
    }
}

// A save is a use of the render, marked once the copy has the render's times.
TEST_F(ApiTest, ASaveMarksTheRenderUsedAfterCopyingItsTimes) {
    const fs::path movies = home() / "Movies";
    fs::create_directories(movies);
    const FileTime old = std::chrono::system_clock::now() - std::chrono::hours(24 * 20);
    // Access and modification time are both put 20 days back, so a fresh time on either file can
    // only come from the save.
    ASSERT_TRUE(set_file_times(output_of(job_id_), old, old));
    FakeDialog dialog;
    dialog.answer = (movies / "clip.mp4").string();
    Api api = make_api(dialog.function());

    ASSERT_EQ(api.save_output(job_id_)["ok"], true);
    // Had the render been marked first, the copy would have taken over the new time instead of the
    // old one.
    EXPECT_EQ(last_used_time(movies / "clip.mp4"), old);
    const auto used = last_used_time(output_of(job_id_));
    ASSERT_TRUE(used);
    // An hour of slack is ample for the test's run time and far from the 20 days set above.
    EXPECT_GT(*used, std::chrono::system_clock::now() - std::chrono::hours(1));
}

TEST_F(ApiTest, EachFormatProposesItsNameAndFileTypeAndAddsItsExtension) {
    struct Case {
        const char* extension;
        const char* file_type;    // the one filter the dialog gets
        const char* description;  // as the window's dialog reads the filter
        const char* typed;
        const char* saved_as;
    };
    // An extension of another format is kept and added to, not replaced: take.mp4 saved from a GIF
    // job becomes take.mp4.gif.
    const Case cases[] = {
        {".mp4", "MP4 video (*.mp4)", "MP4 video", "take", "take.mp4"},
        {".gif", "Animated GIF (*.gif)", "Animated GIF", "take", "take.gif"},
        {".gif", "Animated GIF (*.gif)", "Animated GIF", "take.GIF", "take.GIF"},
        {".gif", "Animated GIF (*.gif)", "Animated GIF", "take.mp4", "take.mp4.gif"},
        {".webm", "WebM video (*.webm)", "WebM video", "take", "take.webm"},
        {".mov", "ProRes (MOV) (*.mov)", "ProRes (MOV)", "take", "take.mov"},
        {".mov", "ProRes (MOV) (*.mov)", "ProRes (MOV)", "take.mov", "take.mov"},
    };
    const fs::path movies = home() / "Movies";
    fs::create_directories(movies);
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.extension) + " " + c.typed);
        const std::string save_name = std::string("clip_boiled") + c.extension;
        // The bytes are those of the MP4 clip in every row, so the filter and the extension must
        // follow the names and not the content.
        const std::string id = add_job(JobState::complete, save_name, c.extension);
        FakeDialog dialog;
        dialog.answer = (movies / c.typed).string();
        Api api = make_api(dialog.function());

        EXPECT_EQ(api.save_output(id), json({{"ok", true}, {"path", (movies / c.saved_as).string()}}));
        EXPECT_EQ(read_file(movies / c.saved_as), read_file(output_of(id)));
        ASSERT_EQ(dialog.calls.size(), 1u);
        EXPECT_EQ(dialog.calls[0].name, save_name);
        EXPECT_EQ(dialog.calls[0].file_types, std::vector<std::string>{c.file_type});
        // A description may hold parentheses itself: "ProRes (MOV) (*.mov)" must be split at the
        // last pair, giving "ProRes (MOV)" and the pattern *.mov.
        const FileType type = parse_file_type(c.file_type);
        EXPECT_EQ(type.description, c.description);
        EXPECT_EQ(type.patterns, std::vector<std::string>{std::string("*") + c.extension});
        // Clears the folder, so the file found in the next row is that row's own.
        fs::remove(movies / c.saved_as);
    }
}

TEST_F(ApiTest, SavingOverAnExistingFileReplacesIt) {
    const fs::path target = home() / "clip.mp4";
    write_file(target, "an older file that is longer than nothing");
    FakeDialog dialog;
    dialog.answer = target.string();
    Api api = make_api(dialog.function());
    // A path chosen in the dialog is overwritten; numbered free names belong to the fallback into
    // ~/Downloads.
    EXPECT_EQ(api.save_output(job_id_), json({{"ok", true}, {"path", target.string()}}));
    expect_copy_of_output(target);
}

TEST_F(ApiTest, AnEmptyAnswerIsACancellation) {
    // The folder exists so that a wrong fallback after a cancellation would leave a file in it to
    // be found.
    fs::create_directories(downloads());
    for (const DialogAnswer& answer :
         {DialogAnswer{}, DialogAnswer{std::string()}, DialogAnswer{std::vector<std::string>{}}}) {
        SCOPED_TRACE(answer.index());
        FakeDialog dialog;
        dialog.answer = answer;
        Api api = make_api(dialog.function());
        EXPECT_EQ(api.save_output(job_id_), json({{"ok", false}, {"error", "cancelled"}}));
        EXPECT_EQ(dialog.calls.size(), 1u);
        EXPECT_FALSE(prefs_exist());
        EXPECT_TRUE(fs::is_empty(downloads()));
    }
}

TEST_F(ApiTest, JobsThatCannotBeHandedOutShowNoDialog) {
    const std::string running = add_job(JobState::processing, SAVE_NAME);
    const std::string failed = add_job(JobState::error, SAVE_NAME);
    const std::string vanished = add_job(JobState::complete, SAVE_NAME);
    // The job still counts as complete; only its file is gone, which the bridge has to notice
    // before asking where to save.
    fs::remove(output_of(vanished));
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"no-such-job", "Job not found"},
        {running, "Processing not complete"},
        {failed, "Processing not complete"},
        {vanished, "Output file is missing"},
    };
    for (const auto& [id, message] : cases) {
        SCOPED_TRACE(message);
        FakeDialog dialog;
        // A usable answer, so that a dialog shown by mistake would lead to a successful save and
        // not pass for a refusal.
        dialog.answer = (home() / "x.mp4").string();
        Api api = make_api(dialog.function());
        EXPECT_EQ(api.save_output(id), json({{"ok", false}, {"error", message}}));
        EXPECT_TRUE(dialog.calls.empty());
    }
}

TEST_F(ApiTest, AJobWithoutSaveNameProposesBoiledMp4) {
    const std::string unnamed = add_job(JobState::complete, std::nullopt);
    FakeDialog dialog;
    Api api = make_api(dialog.function());
    // The unset answer cancels the save, which is enough here: the proposal has been recorded by
    // then.
    EXPECT_EQ(api.save_output(unnamed)["error"], "cancelled");
    ASSERT_EQ(dialog.calls.size(), 1u);
    EXPECT_EQ(dialog.calls[0].name, "boiled.mp4");
}

TEST_F(ApiTest, WithoutDialogSavesGoToDownloadsUnderFreeNames) {
    fs::create_directories(downloads());
    FakeDialog dialog;
    dialog.failure = "no window here";
    Api api = make_api(dialog.function());

    EXPECT_EQ(api.save_output(job_id_),
              json({{"ok", true}, {"path", (downloads() / SAVE_NAME).string()}}));
    // The same save again: clip_boiled.mp4 is taken, so the number goes before the extension and
    // the earlier copy stays.
    EXPECT_EQ(api.save_output(job_id_),
              json({{"ok", true}, {"path", (downloads() / "clip_boiled-2.mp4").string()}}));
    expect_copy_of_output(downloads() / SAVE_NAME);
    expect_copy_of_output(downloads() / "clip_boiled-2.mp4");
    // A folder reached by fallback was not chosen by the user and is not remembered.
    EXPECT_FALSE(prefs_exist());
}

TEST_F(ApiTest, WithoutDialogOrDownloadsTheDialogFailureIsTheError) {
    FakeDialog dialog;
    dialog.failure = "no window here";
    Api api = make_api(dialog.function());
    EXPECT_EQ(api.save_output(job_id_), json({{"ok", false}, {"error", "no window here"}}));
    EXPECT_FALSE(fs::exists(downloads()));  // not created
}

TEST_F(ApiTest, TheDefaultDialogWithoutWindowFallsBackToDownloads) {
    std::string no_window;
    try {
        // Called directly first, to learn the error text that the bridge is expected to pass on
        // unchanged.
        window_save_dialog(home().string(), SAVE_NAME, {"MP4 video (*.mp4)"});
        FAIL() << "a dialog without any window";
    } catch (const WindowError& e) {
        no_window = e.what();
    }
    Api api = make_api();
    EXPECT_EQ(api.save_output(job_id_), json({{"ok", false}, {"error", no_window}}));
    fs::create_directories(downloads());
    // The same bridge now succeeds, so the folder is looked for at each save and not once at the
    // start.
    EXPECT_EQ(api.save_output(job_id_),
              json({{"ok", true}, {"path", (downloads() / SAVE_NAME).string()}}));
}

TEST_F(ApiTest, ARejectedCopyLandsInDownloadsAndKeepsThePrefs) {
    // A destination under a regular file cannot be created, even by root.
    write_file(home() / "afile", "not a folder");
    const fs::path movies = home() / "Movies";
    fs::create_directories(movies);
    const std::string prefs = prefs_for(movies);
    // The remembered folder exists, so the dialog must open there; the failed save must then leave
    // this text as it is.
    write_file(prefs_path_, prefs);
    fs::create_directories(downloads());
    // Takes the plain name, so the fallback has to move on to clip_boiled-2.mp4 without touching
    // this file.
    write_file(downloads() / SAVE_NAME, "an earlier save");

    FakeDialog dialog;
    dialog.answer = (home() / "afile" / "clip").string();
    Api api = make_api(dialog.function());

    EXPECT_EQ(api.save_output(job_id_),
              json({{"ok", true}, {"path", (downloads() / "clip_boiled-2.mp4").string()}}));
    expect_copy_of_output(downloads() / "clip_boiled-2.mp4");
    EXPECT_EQ(read_file(downloads() / SAVE_NAME), "an earlier save");
    EXPECT_EQ(read_file(prefs_path_), prefs);
    ASSERT_EQ(dialog.calls.size(), 1u);
    EXPECT_EQ(dialog.calls[0].directory, movies.string());
}

TEST_F(ApiTest, ARejectedCopyWithoutDownloadsReportsTheCopyFailure) {
    write_file(home() / "afile", "not a folder");
    const fs::path destination = home() / "afile" / "clip.mp4";
    std::string copy_failure;
    try {
        // The same copy is tried directly to learn the system's message, whose wording depends on
        // the platform. The destination already ends in .mp4, so the bridge tries the identical
        // path.
        copy_with_metadata(output_of(job_id_), destination);
    } catch (const std::system_error& e) {
        copy_failure = e.what();
    }
    // An empty text would mean that the copy had worked and that there was no failure to compare
    // with.
    ASSERT_FALSE(copy_failure.empty());

    FakeDialog dialog;
    dialog.answer = destination.string();
    Api api = make_api(dialog.function());
    EXPECT_EQ(api.save_output(job_id_), json({{"ok", false}, {"error", copy_failure}}));
    EXPECT_FALSE(prefs_exist());
}

TEST_F(ApiTest, ChoosingTheRenderItselfLeavesItWhole) {
    fs::create_directories(downloads());
    // Kept from before the save, because expect_copy_of_output compares with the render as it is
    // afterwards: if both files had been emptied, it would still find them equal.
    const std::string before = read_file(output_of(job_id_));
    FakeDialog dialog;
    // Copying a file onto itself could destroy it. The bridge treats this choice like a
    // destination that failed and saves into ~/Downloads under the job's save name.
    dialog.answer = output_of(job_id_).string();
    Api api = make_api(dialog.function());
    EXPECT_EQ(api.save_output(job_id_),
              json({{"ok", true}, {"path", (downloads() / SAVE_NAME).string()}}));
    EXPECT_EQ(read_file(output_of(job_id_)), before);
    expect_copy_of_output(downloads() / SAVE_NAME);
}

TEST_F(ApiTest, UnusablePrefsOpenTheDialogInDownloads) {
    const fs::path gone = home() / "gone";
    // Made and removed again, so the path is well formed but leads nowhere.
    fs::create_directories(gone);
    fs::remove(gone);
    write_file(home() / "afile", "x");
    // Three kinds of trouble: text that is no JSON object, a last_save_dir that is absent, empty
    // or not a string, and a folder that is missing or is really a file. None may throw; each must
    // end in the default.
    const std::vector<std::optional<std::string>> contents = {
        std::nullopt,  // no file
        "",
        "[]",
        "42",
        "not json",
        "{}",
        R"({"other": "/"})",
        R"({"last_save_dir": 5})",
        R"({"last_save_dir": null})",
        R"({"last_save_dir": ["/"]})",
        R"({"last_save_dir": ""})",
        prefs_for(gone),
        prefs_for(home() / "afile"),
        "{\"last_save_dir\": \"" + home().string() + "\"",  // cut short
    };
    Api api = make_api([](auto&&...) -> DialogAnswer { return {}; });
    for (const auto& content : contents) {
        SCOPED_TRACE(content.value_or("(no file)"));
        fs::remove(prefs_path_);
        if (content) write_file(prefs_path_, *content);
        // ~/Downloads itself does not exist here.
        EXPECT_EQ(api.last_save_dir(), downloads().string());
    }
    fs::remove(prefs_path_);
    fs::create_directories(prefs_path_);  // a folder where the file should be
    EXPECT_EQ(api.last_save_dir(), downloads().string());
}

TEST_F(ApiTest, AnExistingRememberedFolderIsUsed) {
    // The bridge is made before the file is written, so the preferences have to be read when they
    // are asked for, not at construction.
    Api api = make_api([](auto&&...) -> DialogAnswer { return {}; });
    // The missing space and the extra member differ from what the bridge writes itself: the file
    // is parsed as JSON, not matched as text.
    write_file(prefs_path_, "{\"last_save_dir\":\"" + home().string() + "\", \"x\": 1}");
    EXPECT_EQ(api.last_save_dir(), home().string());
}

TEST_F(ApiTest, NonAsciiFoldersAreWrittenAsEscapesAndReadBack) {
    // é, 日本 and an astral character (🎬), a quote, a backslash and a tab.
    const std::string name = "Vid\xC3\xA9os \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x8E\xAC \"q\" b\\s\tt";
    const fs::path folder = home() / name;
    fs::create_directories(folder);
    FakeDialog dialog;
    dialog.answer = (folder / "clip").string();
    Api api = make_api(dialog.function());

    EXPECT_EQ(api.save_output(job_id_)["path"], (folder / "clip.mp4").string());
    // Only ASCII reaches the file. Characters beyond U+FFFF become a surrogate pair: U+1F3AC less
    // 0x10000 is 0xF3AC, whose upper ten bits give d83c and lower ten dfac.
    EXPECT_EQ(read_file(prefs_path_),
              "{\"last_save_dir\": \"" + home().string() +
                  "/Vid\\u00e9os \\u65e5\\u672c \\ud83c\\udfac \\\"q\\\" b\\\\s\\tt\"}");
    // A new bridge has only the file to go by, so this shows that the escapes lead back to the
    // same folder.
    EXPECT_EQ(make_api().last_save_dir(), folder.string());
}

TEST_F(ApiTest, TheNextDialogAfterARestartOpensInTheLastFolder) {
    const fs::path first = home() / "first";
    const fs::path second = home() / "second";
    fs::create_directories(first);
    fs::create_directories(second);
    // Other members of an older file are dropped by the next save.
    write_file(prefs_path_, "{\"last_save_dir\": \"" + first.string() + "\", \"zoom\": 2}\n");
    {
        FakeDialog dialog;
        dialog.answer = (second / "clip").string();
        // Bridge and dialog end with this block; what the next pair knows of the folder has to
        // come from the preferences file.
        Api api = make_api(dialog.function());
        ASSERT_EQ(api.save_output(job_id_)["ok"], true);
        EXPECT_EQ(dialog.calls.at(0).directory, first.string());
    }
    EXPECT_EQ(read_file(prefs_path_), prefs_for(second));
    // Only the preferences file is left in the data folder: no temporary files.
    EXPECT_EQ(std::distance(fs::directory_iterator(data()), fs::directory_iterator()), 1);

    FakeDialog after_restart;
    Api api = make_api(after_restart.function());
    EXPECT_EQ(api.save_output(job_id_)["error"], "cancelled");
    EXPECT_EQ(after_restart.calls.at(0).directory, second.string());
}

TEST_F(ApiTest, APrefsFileThatCannotBeWrittenDoesNotFailTheSave) {
    // The parent folder does not exist, so writing the preferences fails. The copy is already in
    // place by the user's choice, so the reply stays ok, and the folder is not created on the way.
    prefs_path_ = dir_ / "missing" / "prefs.json";
    FakeDialog dialog;
    dialog.answer = (home() / "clip").string();
    Api api = make_api(dialog.function());
    EXPECT_EQ(api.save_output(job_id_),
              json({{"ok", true}, {"path", (home() / "clip.mp4").string()}}));
    EXPECT_FALSE(fs::exists(dir_ / "missing"));
}

// The line breaks and the order, shift before format, would be lost if the text were parsed and
// dumped again, since nlohmann::json sorts its keys. Comparing with it shows that presets are
// written as given.
const std::string PRESET = "{\n  \"shift\": \"4\",\n  \"format\": \"gif\"\n}\n";

TEST_F(ApiTest, PresetsAreWrittenWhereTheDialogSays) {
    const fs::path movies = home() / "Movies";
    const fs::path looks = home() / "Looks";
    fs::create_directories(movies);
    fs::create_directories(looks);
    // Presets open in the folder remembered for renders, but saving one into Looks must not change
    // that folder.
    write_file(prefs_path_, prefs_for(movies));
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"look", "look.json"},
        {"look.JSON", "look.JSON"},
        {"look.json", "look.json"},  // over the earlier one
        {"look.txt", "look.txt.json"},
    };
    for (const auto& [typed, saved_as] : cases) {
        SCOPED_TRACE(typed);
        FakeDialog dialog;
        dialog.answer = (looks / typed).string();
        Api api = make_api(dialog.function());
        EXPECT_EQ(api.save_preset(PRESET), json({{"ok", true}, {"path", (looks / saved_as).string()}}));
        EXPECT_EQ(read_file(looks / saved_as), PRESET);
        ASSERT_EQ(dialog.calls.size(), 1u);
        EXPECT_EQ(dialog.calls[0].directory, movies.string());
        EXPECT_EQ(dialog.calls[0].name, "quivermark-preset.json");
        EXPECT_EQ(dialog.calls[0].file_types, std::vector<std::string>{"Quivermark preset (*.json)"});
        // The folder of the renders stays remembered.
        EXPECT_EQ(read_file(prefs_path_), prefs_for(movies));
    }
    // Four saves leave three files, because the third row writes over the first.
    EXPECT_EQ(std::distance(fs::directory_iterator(looks), fs::directory_iterator()), 3);
    EXPECT_FALSE(fs::exists(downloads()));
}

TEST_F(ApiTest, PresetRefusalsCancellationAndTheDownloadsFallback) {
    // Only a JSON object is written, and no dialog is shown for anything else.
    for (const std::string text : {"", "not json", "[]", "5", "\"text\"", "{\"a\": 1"}) {
        SCOPED_TRACE(text);
        FakeDialog dialog;
        Api api = make_api(dialog.function());
        // 5 and "text" are valid JSON, but a preset has to be an object; the last text is an
        // object cut short.
        EXPECT_EQ(api.save_preset(text),
                  json({{"ok", false}, {"error", "The preset is not a JSON object"}}));
        EXPECT_TRUE(dialog.calls.empty());
    }
    {
        FakeDialog dismissed;
        Api api = make_api(dismissed.function());
        EXPECT_EQ(api.save_preset(PRESET), json({{"ok", false}, {"error", "cancelled"}}));
        EXPECT_FALSE(fs::exists(downloads()));
    }
    // Without a dialog: ~/Downloads under free names, or the dialog's failure
    // when there is no such folder.
    FakeDialog failing;
    // This one dialog serves three saves in a row, and only the state of ~/Downloads changes
    // between them: absent, empty, then holding the first file.
    failing.failure = "no window here";
    Api api = make_api(failing.function());
    EXPECT_EQ(api.save_preset(PRESET), json({{"ok", false}, {"error", "no window here"}}));
    fs::create_directories(downloads());
    EXPECT_EQ(api.save_preset(PRESET),
              json({{"ok", true}, {"path", (downloads() / "quivermark-preset.json").string()}}));
    EXPECT_EQ(api.save_preset(PRESET),
              json({{"ok", true}, {"path", (downloads() / "quivermark-preset-2.json").string()}}));
    EXPECT_EQ(read_file(downloads() / "quivermark-preset-2.json"), PRESET);

    // A destination that cannot be written: ~/Downloads too.
    write_file(home() / "afile", "not a folder");
    FakeDialog unwritable;
    unwritable.answer = (home() / "afile" / "look").string();
    // Two presets are there already, so the free name is now number 3.
    EXPECT_EQ(make_api(unwritable.function()).save_preset(PRESET),
              json({{"ok", true}, {"path", (downloads() / "quivermark-preset-3.json").string()}}));
    // None of these preset saves has recorded a folder.
    EXPECT_FALSE(prefs_exist());
}

TEST(PrefsText, IsOneLineWithoutFinalBreak) {
    EXPECT_EQ(prefs_text("/Users/me/Movies"), R"({"last_save_dir": "/Users/me/Movies"})");
    // Even the DEL character, which JSON allows as it is, is escaped, so the text is printable
    // ASCII throughout.
    EXPECT_EQ(prefs_text("/a/\x7f\x01"), R"({"last_save_dir": "/a/\u007f\u0001"})");
    // The byte 0xff never occurs in UTF-8. Such a path is refused with an exception rather than
    // written as something that could not be read back.
    EXPECT_THROW(prefs_text("/not/utf8/\xff"), std::exception);
}

TEST_F(ApiTest, TheBridgeOffersSaveOutputSavePresetAndReveal) {
    FakeDialog dialog;
    Api api = make_api(dialog.function());
    // Both the names and their order are compared, so a method added to the bridge needs its entry
    // here.
    EXPECT_EQ(api.methods(), (std::vector<std::string>{"save_output", "save_preset", "reveal",
                                                        "open_local", "choose_file"}));
    EXPECT_EQ(api.call("save_output", json::array({job_id_})),
              json({{"ok", false}, {"error", "cancelled"}}));
    EXPECT_EQ(api.call("save_output", json::array({"nope"})),
              json({{"ok", false}, {"error", "Job not found"}}));
    // An empty object is a valid preset, so this call gets as far as the dialog.
    EXPECT_EQ(api.call("save_preset", json::array({"{}"})),
              json({{"ok", false}, {"error", "cancelled"}}));
    // Revealing something that does not exist shows nothing and succeeds.
    EXPECT_EQ(api.call("reveal", json::array({(home() / "nothing.mp4").string()})),
              json({{"ok", true}}));
    EXPECT_EQ(api.reveal(""), json({{"ok", true}}));

    // Wrong counts and types of arguments, arguments that are not an array, and names outside the
    // offered list. last_save_dir is a method of the class, yet it cannot be reached through call.
    for (const auto& [method, args] : std::vector<std::pair<std::string, json>>{
             {"save_output", json::array()},
             {"save_output", json::array({5})},
             {"save_output", json::object()},
             {"save_preset", json::array({json::object()})},
             {"reveal", json::array({"a", "b"})},
             {"_save_to_downloads", json::array({"a", "b"})},
             {"last_save_dir", json::array()}}) {
        SCOPED_TRACE(method + " " + args.dump());
        // A malformed call throws, unlike a save that fails, which is answered with ok false and
        // an error.
        EXPECT_THROW(api.call(method, args), std::exception);
    }
    // One from the save of job_id_ and one from the preset; the unknown job and the malformed
    // calls showed none.
    EXPECT_EQ(dialog.calls.size(), 2u);
}

// A file opened in place is registered as an upload whose path is the file
// itself: nothing is copied into the uploads, and no size limit applies.
// Paths that are not absolute, missing, unreadable or a single image (which
// is uploaded) are refused.
TEST_F(ApiTest, OpenLocalRegistersTheFileWhereItLies) {
    Api api = make_api();
    const json reply = api.call("open_local", json::array({clip().string()}));
    ASSERT_TRUE(reply.contains("upload_id")) << reply;
    EXPECT_EQ(reply["alpha"], false);
    EXPECT_GT(reply["total_frames"].get<int>(), 0);
    const std::optional<UploadRecord> record = service_->uploaded_videos.get(reply["upload_id"]);
    ASSERT_TRUE(record);
    // The path is stored in canonical form, with symbolic links resolved, so the plain path of the
    // clip might not compare equal.
    EXPECT_EQ(record->path, fs::canonical(clip()).string());
    EXPECT_EQ(record->source_name, "clip");
    std::error_code ec;
    // The folder may be absent or empty. The overloads taking ec report a file system error
    // through it instead of throwing.
    EXPECT_TRUE(!fs::exists(service_->config.upload_folder, ec) || fs::is_empty(service_->config.upload_folder, ec));

    write_file(dir_ / "locked.mp4", "x");
    fs::permissions(dir_ / "locked.mp4", fs::perms::none);
    const bool root = ::geteuid() == 0;  // root reads any file
    struct Case {
        std::string path;
        const char* error;
    };
    // The texts are only the beginnings of the messages. A folder is refused in the same words as
    // a path that does not exist.
    std::vector<Case> cases = {{"clip.mp4", "Not an absolute path: clip.mp4"},
                               {(dir_ / "missing.mp4").string(), "No such file: "},
                               {dir_.path().string(), "No such file: "},
                               {(dir_ / "frame.png").string(), "Upload this file instead"}};
    // Must be written before the loop runs, or this path would be refused as missing and not as an
    // image.
    write_file(dir_ / "frame.png", "\x89PNG");
    if (!root) cases.push_back({(dir_ / "locked.mp4").string(), "Cannot read "});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        const json refused = api.call("open_local", json::array({c.path}));
        EXPECT_FALSE(refused.contains("upload_id"));
        // rfind from position 0 can match only at the very start, so this tests for a prefix. A
        // reply without an error member yields an empty string and fails the check without
        // throwing.
        EXPECT_EQ(refused.value("error", "").rfind(c.error, 0), 0u) << refused;
    }
    // A bridge without the service's uploads does not offer it.
    Api read_only(std::shared_ptr<const ServiceState>(service_), prefs_path_, window_save_dialog);
    // Built on a pointer to const state, in which nothing can be registered; the call still
    // returns a reply and does not throw.
    EXPECT_FALSE(read_only.call("open_local", json::array({clip().string()})).contains("upload_id"));
}

// The picker's Open dialog: the page's file types as its one filter, the
// home folder at first and then the folder of the last file chosen; the
// chosen path is answered (registering is open_local's), a dismissed dialog
// is a cancellation and one that cannot be shown says why. Anything but a
// list of extensions is refused before a dialog shows.
TEST_F(ApiTest, ChooseFileAsksTheOpenDialogForTheFileTypesOfThePage) {
    // Unlike a Save dialog, an Open dialog is given no proposed name.
    struct Call {
        std::string directory;
        std::vector<std::string> file_types;
    };
    std::vector<Call> calls;
    DialogAnswer answer;
    std::optional<std::string> failure;
    // The dialog captures these variables by reference, so answer and failure can be changed
    // between calls to one bridge.
    Api api(service_, prefs_path_, window_save_dialog,
            [&](const std::string& directory, const std::vector<std::string>& file_types) -> DialogAnswer {
                calls.push_back({directory, file_types});
                if (failure) throw WindowError(*failure);
                return answer;
            });
    const fs::path films = home() / "Films";
    fs::create_directories(films);
    answer = (films / "take 2.mov").string();
    // The list is split at commas, spaces around an entry are dropped and its case is kept: ".MOV,
    // .zip" turns into *.MOV;*.zip in the filter. The chosen file was never created, so its
    // existence is not checked here.
    EXPECT_EQ(api.call("choose_file", json::array({".mp4,.MOV, .zip"})),
              json({{"ok", true}, {"path", (films / "take 2.mov").string()}, {"name", "take 2.mov"}}));
    answer = std::monostate{};
    EXPECT_EQ(api.choose_file(".mp4"), json({{"ok", false}, {"error", "cancelled"}}));
    failure = "No display";
    EXPECT_EQ(api.choose_file(".mp4"), json({{"ok", false}, {"error", "No display"}}));
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0].directory, home().string());
    EXPECT_EQ(calls[0].file_types, std::vector<std::string>{"Clips (*.mp4;*.MOV;*.zip)"});
    // The parent folder of the first chosen file, used for the second call.
    EXPECT_EQ(calls[1].directory, films.string());
    EXPECT_EQ(calls[1].file_types, std::vector<std::string>{"Clips (*.mp4)"});
    // Choosing only names a file; nothing is registered until open_local is called with the path.
    EXPECT_EQ(service_->uploaded_videos.size(), 0u);

    // Refused are lists without any entry, media types, wildcards, slashes, the wrong separator, a
    // bare dot and an extension of 17 letters.
    for (const char* accept : {"", " , ", "video/*", ".mp4,*.exe", ".a/b", ".mp4;.mov", ".",
                               ".abcdefghijklmnopq"}) {
        SCOPED_TRACE(accept);
        EXPECT_THROW(api.call("choose_file", json::array({accept})), std::invalid_argument);
    }
    // Still the three from before, so each refusal came ahead of the dialog.
    EXPECT_EQ(calls.size(), 3u);

    // The window's own dialog, without a window, says so.
    EXPECT_EQ(make_api().choose_file(".mp4"),
              json({{"ok", false}, {"error", "No window is open to show the Open dialog"}}));

    // A bridge without the service's uploads shows no dialog.
    Api read_only(std::shared_ptr<const ServiceState>(service_), prefs_path_, window_save_dialog);
    EXPECT_EQ(read_only.choose_file(".mp4"),
              json({{"ok", false}, {"error", "Files cannot be opened in place here"}}));
}

}  // namespace
}  // namespace qm::desktop

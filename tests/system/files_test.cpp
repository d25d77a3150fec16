// File operations: free names, copies that keep permission bits and times,
// exclusive creation under concurrency, whole-file replacement.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "system/files.h"
#include "tests/support/process.h"

namespace qm::test {
namespace {
namespace fs = std::filesystem;

// The last dot starts the extension, but dots at the very front belong to the name: ".mp4" and
// "..mp4" have no extension, while "name." has ".". The caseless test differs here, as it only
// looks at the ending, so ".gif" does have the extension ".gif".
TEST(FileNames, SplitExtensionAndCaselessExtensionTest) {
    const struct {
        const char* name;
        const char* base;
        const char* extension;
    } splits[] = {{"clip.mov", "clip", ".mov"}, {"a.b.mp4", "a.b", ".mp4"}, {".mp4", ".mp4", ""},
                  {"..mp4", "..mp4", ""},       {"name.", "name", "."},     {"notes", "notes", ""}};
    for (const auto& c : splits) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(split_extension(c.name), std::make_pair(std::string(c.base), std::string(c.extension)));
    }
    EXPECT_TRUE(has_extension("Anim.GIF", ".gif"));
    EXPECT_TRUE(has_extension("clip.mp4", ".MP4"));
    EXPECT_TRUE(has_extension(".gif", ".gif"));
    EXPECT_FALSE(has_extension("anim.gif.mp4", ".gif"));
    EXPECT_FALSE(has_extension("gif", ".gif"));
    EXPECT_FALSE(has_extension("clip.mp", ".mp4"));
}

// The wanted name is used as it is when free. Otherwise a number from 2 upwards goes in front of
// the last extension.
TEST(UniquePath, FirstFreeName) {
    TempDir dir;
    struct Case {
        std::vector<std::string> existing;
        std::string filename;
        std::string expected;
    };
    // Numbers are tried in order and gaps are filled: with "clip_boiled.mp4" and
    // "clip_boiled-3.mp4" taken, the result is "-2", not "-4". A leading dot starts no extension,
    // so ".hidden" becomes ".hidden-2".
    const Case cases[] = {
        {{}, "clip_boiled.mp4", "clip_boiled.mp4"},
        {{"clip_boiled.mp4", "clip_boiled-2.mp4"}, "clip_boiled.mp4", "clip_boiled-3.mp4"},
        {{"clip_boiled.mp4", "clip_boiled-3.mp4"}, "clip_boiled.mp4", "clip_boiled-2.mp4"},
        {{"notes"}, "notes", "notes-2"},
        {{".hidden"}, ".hidden", ".hidden-2"},
        {{"a.b.mp4"}, "a.b.mp4", "a.b-2.mp4"},
        {{"name."}, "name.", "name-2."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.filename);
        // Names left over from the case before would count as taken, so the folder is removed and
        // made anew.
        fs::remove_all(dir.path());
        fs::create_directories(dir.path());
        for (const auto& name : c.existing) write_file(dir / name, "");
        EXPECT_EQ(unique_path(dir.path(), c.filename), dir / c.expected);
    }
    // Folders and dangling links are taken names too.
    fs::remove_all(dir.path());
    // This also brings back the temporary folder itself, which the line above removed.
    fs::create_directories(dir / "x.mp4");
    // A check that follows links would call this name free, because the link's target does not
    // exist. The name must be tested without following it.
    fs::create_symlink(dir / "nowhere", dir / "x-2.mp4");
    EXPECT_EQ(unique_path(dir.path(), "x.mp4"), dir / "x-3.mp4");
}

// The target starts out with other content, another size and its own times, so each property
// checked afterwards must have come from the source.
TEST(CopyWithMetadata, CopiesContentModeAndTimesOverAnExistingFile) {
    TempDir dir;
    std::string content(300000, '\0');
    // The pattern repeats every 251 bytes, which divides no usual buffer size, so a block that was
    // skipped, repeated or misplaced would change the content.
    for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7 % 251);
    write_file(dir / "from", content);
    fs::permissions(dir / "from", fs::perms(0754));
    // Access time first, then modification time. 999999999 is the largest valid nanosecond count,
    // so rounding or cutting to a coarser unit would show.
    const struct timespec times[2] = {{1000000000, 5}, {1100000000, 999999999}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (dir / "from").c_str(), times, 0), 0);
    // A copy that did not shorten the target would leave 200000 old bytes behind the 300000 new
    // ones.
    write_file(dir / "to", std::string(500000, 'x'));  // longer than the source

    copy_with_metadata(dir / "from", dir / "to");
    struct stat info {};
    // The times are taken before the content is read below, since reading may move the access
    // time.
    ASSERT_EQ(::stat((dir / "to").c_str(), &info), 0);
    EXPECT_EQ(read_file(dir / "to"), content);
    // The mask drops the file type bits and keeps the permission bits together with set-user,
    // set-group and sticky.
    EXPECT_EQ(info.st_mode & 07777, 0754u);
    EXPECT_EQ(info.st_mtim.tv_sec, times[1].tv_sec);
    EXPECT_EQ(info.st_mtim.tv_nsec, times[1].tv_nsec);
    EXPECT_EQ(info.st_atim.tv_nsec, times[0].tv_nsec);

    EXPECT_THROW(copy_with_metadata(dir / "missing", dir / "to2"), std::system_error);
    EXPECT_THROW(copy_with_metadata(dir / "from", dir / "no" / "dir"), std::system_error);
}

// Opening the target for writing could empty the source before a byte is read. The symbolic link
// and the hard link have other names for the same file, so comparing path strings would catch only
// the first case. After each refusal the content must still be whole.
TEST(CopyWithMetadata, RefusesToCopyAFileOntoItself) {
    TempDir dir;
    const std::string content(200000, 'r');
    write_file(dir / "render.mp4", content);
    fs::create_symlink(dir / "render.mp4", dir / "link.mp4");
    fs::create_hard_link(dir / "render.mp4", dir / "hard.mp4");
    for (const char* name : {"render.mp4", "link.mp4", "hard.mp4"}) {
        SCOPED_TRACE(name);
        EXPECT_THROW(copy_with_metadata(dir / "render.mp4", dir / name), std::system_error);
        EXPECT_EQ(read_file(dir / "render.mp4"), content);
    }
}

// 16 threads make 4 copies each, all asking for the one name that is already taken. The 64 copies
// must get exactly clip-2.mp4 to clip-65.mp4, with no name given twice and none left out.
TEST(CopyToUniquePath, ConcurrentCopiesClaimDistinctNames) {
    TempDir dir;
    write_file(dir / "src.mp4", std::string(100000, 'v'));
    fs::create_directories(dir / "out");
    write_file(dir / "out" / "clip.mp4", "already here");
    constexpr int threads_count = 16, per_thread = 4;
    std::vector<std::string> written;
    std::mutex mutex;
    std::vector<std::thread> threads;
    for (int t = 0; t < threads_count; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < per_thread; ++i) {
                fs::path p = copy_to_unique_path(dir / "src.mp4", dir / "out", "clip.mp4");
                // The lock guards only the list of results. The copies themselves run unguarded,
                // so that the threads really compete for names.
                std::lock_guard lock(mutex);
                written.push_back(p.string());
            }
        });
    for (auto& t : threads) t.join();
    std::set<std::string> distinct(written.begin(), written.end());
    EXPECT_EQ(distinct.size(), written.size());
    EXPECT_EQ(read_file(dir / "out" / "clip.mp4"), "already here");
    for (int n = 2; n <= threads_count * per_thread + 1; ++n) {
        fs::path p = dir / "out" / ("clip-" + std::to_string(n) + ".mp4");
        EXPECT_TRUE(distinct.count(p.string())) << p;
        // A claimed name must also hold the whole copy, not just the empty file that reserved it.
        EXPECT_EQ(fs::file_size(p), 100000u);
    }
}

// The new content is shorter than the old, so a write in place without truncation would leave a
// tail. A missing folder is reported by false, not by an exception.
TEST(ReplaceFileContents, ReplacesWholeAndLeavesNoTemporaryFiles) {
    TempDir dir;
    write_file(dir / "prefs.json", "old content that is longer");
    EXPECT_TRUE(replace_file_contents(dir / "prefs.json", "new"));
    EXPECT_EQ(read_file(dir / "prefs.json"), "new");
    EXPECT_FALSE(replace_file_contents(dir / "missing" / "prefs.json", "x"));
    // Counted after both the successful and the failed call, so a temporary file left by either
    // would raise the count above 1.
    int entries = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(dir.path())) ++entries;
    EXPECT_EQ(entries, 1);
}

}  // namespace
}  // namespace qm::test

// The room on disks, writes refused for lack of it, file times, and the
// error text of children.
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "system/child_process.h"
#include "system/disk.h"
#include "tests/support/process.h"

namespace qm::test {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Both overloads, the plain error number and std::error_code, are held to the same table. The code
// is built in the generic and in the system category, since either can carry these errno values.
TEST(NoSpace, ErrorNumbersAndCodes) {
    const struct {
        int error_number;
        // A used-up quota (EDQUOT) counts as lack of space just as a full disk does. 0 means
        // success and must not count.
        bool no_space;
    } cases[] = {{ENOSPC, true}, {EDQUOT, true}, {EACCES, false}, {EIO, false}, {0, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error_number);
        EXPECT_EQ(is_no_space_error(c.error_number), c.no_space);
        EXPECT_EQ(is_no_space_error(std::error_code(c.error_number, std::generic_category())),
                  c.no_space);
        EXPECT_EQ(is_no_space_error(std::error_code(c.error_number, std::system_category())),
                  c.no_space);
    }
}

// The system's message is found wherever it stands: behind a program's prefix, or with more lines
// after it. "Conversion failed!" alone gives no cause and so does not count, nor does an empty
// text.
TEST(NoSpace, ProgramTexts) {
    const struct {
        const char* text;
        bool no_space;
    } cases[] = {
        {"[out#0/mp4 @ 0x55] Error writing trailer: No space left on device\n", true},
        {"av_interleaved_write_frame(): No space left on device\nConversion failed!\n", true},
        {"Error closing file out.webm: Disk quota exceeded\n", true},
        {"Conversion failed!\n", false},
        {"pipe:0: Invalid data found when processing input\n", false},
        {"", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(reports_no_space(c.text), c.no_space);
    }
}

// The folder stands in the message without quotes, which streaming an fs::path would add.
TEST(NoSpace, MessageNamesTheFolder) {
    const NoSpaceError error(fs::path("/data/Quivermark/outputs"));
    EXPECT_STREQ(error.what(), "Not enough disk space: /data/Quivermark/outputs");
    EXPECT_EQ(error.folder(), fs::path("/data/Quivermark/outputs"));
}

// A folder that cannot be measured gives no value rather than 0, and nearly_full is then false: an
// unknown amount of room is not taken for a full disk.
TEST(AvailableSpace, OfAFolderAndOfNothing) {
    TempDir dir;
    const auto left = available_space(dir.path());
    ASSERT_TRUE(left);
    // The expected figure is the room open to an unprivileged process, which can be smaller than
    // all the free blocks.
    EXPECT_EQ(*left, fs::space(dir.path()).available);
    EXPECT_FALSE(available_space(dir / "missing" / "folder"));
    EXPECT_FALSE(nearly_full(dir / "missing" / "folder"));
}

// Uses lstat, so a link would be described by its own entry. If the call fails, the test is marked
// failed and a zeroed struct comes back.
struct stat stat_of(const fs::path& path) {
    struct stat info {};
    EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
    return info;
}

// Each case sets both times as offsets from one base and expects the larger offset back: access at
// 24 h and modification at 0 h give base + 24 h. The results must match exactly, so nothing may be
// lost in setting or reading the times.
TEST(FileTimes, LastUsedIsTheLaterOfAccessAndModification) {
    TempDir dir;
    const fs::path file = dir / "clip.mp4";
    write_file(file, "clip");
    const FileTime base = std::chrono::system_clock::now() - std::chrono::hours(24 * 30);
    const struct {
        std::chrono::hours access, modification, used;
    } cases[] = {{24h, 0h, 24h}, {0h, 48h, 48h}, {5h, 5h, 5h}};
    for (const auto& c : cases) {
        ASSERT_TRUE(set_file_times(file, base + c.access, base + c.modification));
        EXPECT_EQ(last_used_time(file), base + c.used);
    }
    EXPECT_FALSE(last_used_time(dir / "missing"));
}

// Both times start 20 days back, so an access time moved to now stands out clearly from one left
// alone.
TEST(FileTimes, MarkingAUseMovesOnlyTheAccessTime) {
    TempDir dir;
    const fs::path file = dir / "clip.mp4";
    write_file(file, "clip");
    const FileTime old = std::chrono::system_clock::now() - std::chrono::hours(24 * 20);
    ASSERT_TRUE(set_file_times(file, old, old));
    // The modification time is compared through stat, because last_used_time gives only the later
    // of the two times and would hide a change to the earlier one.
    const struct stat before = stat_of(file);

    const FileTime started = std::chrono::system_clock::now();
    ASSERT_TRUE(mark_used(file));
    const struct stat after = stat_of(file);
    EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
    EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
    const auto used = last_used_time(file);
    ASSERT_TRUE(used);
    // The file system's clock may run a tick behind the system clock.
    EXPECT_GE(*used, started - 1s);
    EXPECT_LE(*used, std::chrono::system_clock::now() + 1s);
    EXPECT_FALSE(mark_used(dir / "missing"));
}

// The link is dated a day before its target, so the two can be told apart: a read that followed
// the link would return old instead of older. A write that followed it would move the target away
// from old, which the last check catches.
TEST(FileTimes, LinksAreNotFollowed) {
    TempDir dir;
    const fs::path target = dir / "elsewhere.txt";
    const fs::path link = dir / "link.mp4";
    write_file(target, "not ours");
    fs::create_symlink(target, link);
    const FileTime old = std::chrono::system_clock::now() - std::chrono::hours(24 * 20);
    const FileTime older = old - std::chrono::hours(24);
    ASSERT_TRUE(set_file_times(target, old, old));
    ASSERT_TRUE(set_file_times(link, older, older));
    EXPECT_EQ(last_used_time(link), older);
    ASSERT_TRUE(mark_used(link));
    EXPECT_EQ(last_used_time(target), old) << "the target was touched through the link";
}

// The child's end goes into the command before the start, and child_started() is called right
// after it. The text is read once the child has been waited for. "to-output" goes to standard
// output and must not turn up, and the exit status must come through unchanged.
TEST(ChildErrorText, KeptApartFromTheOutput) {
    ChildErrors errors;
    ChildCommand command;
    command.program = "/bin/sh";
    command.args = {"-c", "echo to-output; echo first-error >&2; echo second-error >&2; exit 3"};
    command.errors_fd = errors.child_end();
    const pid_t pid = start_child(command);
    errors.child_started();
    EXPECT_EQ(wait_child(pid), 3);
    EXPECT_EQ(errors.text(), "first-error\nsecond-error\n");
}

// A child that writes more than the pipe holds is not held up by it.
TEST(ChildErrorText, AChildThatWritesMuchIsNotHeldUp) {
    // About 4 MB is far more than a pipe's usual 64 KiB on Linux, so the child can finish only if
    // its errors are drained while it is waited for. The 60 s bound turns a stuck child into a
    // failed check instead of a hung test.
    ChildErrors errors;
    ChildCommand command;
    command.program = "/bin/sh";
    // tr turns the zero bytes into "x", so the kept text is printable and its beginning can be
    // compared.
    command.args = {"-c", "echo start >&2; head -c 4000000 /dev/zero | tr '\\0' x >&2; exit 0"};
    command.errors_fd = errors.child_end();
    const pid_t pid = start_child(command);
    errors.child_started();
    EXPECT_EQ(wait_child_for(pid, std::chrono::seconds(60)), 0);
    const std::string& text = errors.text();
    // Searching backwards from position 0 is a test for a prefix. The beginning of the output is
    // what must be kept, and at most 64 KiB of it.
    EXPECT_EQ(text.rfind("start\nxxx", 0), 0u);
    EXPECT_LE(text.size(), 64u * 1024);
}

}  // namespace
}  // namespace qm::test

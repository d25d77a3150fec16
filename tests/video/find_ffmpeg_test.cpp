// Locating ffmpeg: candidate order, execute permission, the search path and
// the well-known places.
#include <gtest/gtest.h>

#include <filesystem>

#include "tests/support/process.h"
#include "video/encoder.h"

namespace qm::test {
namespace {
namespace fs = std::filesystem;

// The fixture plants stub ffmpeg files in a temporary folder, and search() describes a lookup
// whose places all lie inside it. A test first puts files where it wants them, then compares the
// path find_ffmpeg returns with the one put() gave back. The startup line test needs no files, as
// it only formats a result.
class FindFfmpeg : public ::testing::Test {
protected:
    // Puts a file at dir/name, executable or not; returns its path.
    fs::path put(const std::string& dir, const std::string& name, bool executable) {
        fs::path p = tmp / dir / name;
        fs::create_directories(p.parent_path());
        write_file(p, "#!/bin/sh\n");
        // This replaces the whole mode, so the file ends up 0700 or 0600 whatever write_file gave
        // it.
        fs::permissions(p, executable ? fs::perms::owner_all : fs::perms::owner_read | fs::perms::owner_write);
        return p;
    }
    // Leaves resource_dir unset; a test that wants that place sets it on the returned copy.
    FfmpegSearch search() {
        FfmpegSearch s;
        s.program_dir = tmp / "program";
        s.executable_name = "ffmpeg";
        s.search_path = (tmp / "path1").string() + ":" + (tmp / "path2").string();
        // These entries are full file paths, while search_path lists folders.
        s.well_known = {(tmp / "known1" / "ffmpeg").string(), (tmp / "known2" / "ffmpeg").string()};
        return s;
    }
    TempDir tmp;
};

TEST_F(FindFfmpeg, PrefersTheResourceFolderThenTheProgramFolder) {
    put("path1", "ffmpeg", true);
    fs::path beside = put("program/bin", "ffmpeg", true);
    EXPECT_EQ(find_ffmpeg(search()), beside.string());

    fs::path bundled = put("resources/bin", "ffmpeg", true);
    // The copies in program/bin and path1 are still there, so only precedence can pick the new
    // one.
    FfmpegSearch s = search();
    s.resource_dir = tmp / "resources";
    EXPECT_EQ(find_ffmpeg(s), bundled.string());
}

TEST_F(FindFfmpeg, SkipsCandidatesThatCannotBeExecuted) {
    put("program/bin", "ffmpeg", false);
    put("path1", "ffmpeg", false);
    fs::path second = put("path2", "ffmpeg", true);
    EXPECT_EQ(find_ffmpeg(search()), second.string());
}

TEST_F(FindFfmpeg, TakesTheFirstExecutableOnTheSearchPath) {
    fs::path first = put("path1", "ffmpeg", true);
    put("path2", "ffmpeg", true);
    EXPECT_EQ(find_ffmpeg(search()), first.string());
}

// known1 holds a 0600 file and still beats the executable one in known2.
TEST_F(FindFfmpeg, TakesWellKnownPlacesOnExistenceAlone) {
    put("known2", "ffmpeg", true);
    fs::path known = put("known1", "ffmpeg", false);
    EXPECT_EQ(find_ffmpeg(search()), known.string());
}

TEST_F(FindFfmpeg, FindsNothingWhenNothingIsThere) {
    put("path1", "ffmpeg-other", true);
    // Folders normally carry execute bits, so a permission check alone would accept this one.
    fs::create_directories(tmp / "path1" / "ffmpeg");  // a folder is no program
    EXPECT_EQ(find_ffmpeg(search()), std::nullopt);
}

TEST(FfmpegStartupLine, SaysWhereOrWarns) {
    EXPECT_EQ(ffmpeg_startup_line("/usr/bin/ffmpeg"), "ffmpeg: /usr/bin/ffmpeg");
    // The escaped bytes are an em dash in UTF-8.
    EXPECT_EQ(ffmpeg_startup_line(std::nullopt),
              "WARNING: ffmpeg not found \xE2\x80\x94 output will lack audio and may not play in browsers.");
}

}  // namespace
}  // namespace qm::test

// A received zip is unpacked only inside its folder, within its limits, and
// refused before anything is written when it would break out of them.
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "system/zip_archive.h"
#include "tests/support/process.h"
#include "tests/support/zip_maker.h"

namespace qm::test {
namespace {
namespace fs = std::filesystem;

TEST(UnpackZip, KeepsFilesAndFoldersInside) {
    TempDir dir;
    // Covers an explicit folder entry, a file below it, and a "./" prefix that must lead to the
    // same shot folder.
    write_zip(dir / "a.zip", {{"shot/", ""}, {"shot/f_0001.png", "one"}, {"./shot/f_0002.png", "two"}});
    unpack_zip(dir / "a.zip", dir / "out", 1 << 20);
    EXPECT_EQ(read_file(dir / "out" / "shot" / "f_0001.png"), "one");
    EXPECT_EQ(read_file(dir / "out" / "shot" / "f_0002.png"), "two");
}

TEST(UnpackZip, RefusesBeforeWritingAnything) {
    struct Case {
        const char* what;
        std::vector<ZipEntry> entries;
        std::uint64_t max_bytes = 1 << 20;
        std::uint64_t max_entries = MAX_ZIP_ENTRIES;
        const char* message;
    };
    // 2 MiB of zeros against a limit of 1 MiB: the archive itself stays far below the limit, so
    // the refusal has to come from the unpacked size.
    const std::string big(2 << 20, '\0');  // compresses to a few kilobytes
    // Several cases put a harmless a.png first, so an unpacker that checked each entry only as it
    // wrote it would already have left a file behind. "too many" holds three entries against a
    // limit of two.
    const std::vector<Case> cases = {
        {"parent", {{"a.png", "x"}, {"../x.png", "x"}}, 1 << 20, MAX_ZIP_ENTRIES, "outside its folder"},
        {"inner parent", {{"a/../../x.png", "x"}}, 1 << 20, MAX_ZIP_ENTRIES, "outside its folder"},
        {"absolute", {{"/tmp/x.png", "x"}}, 1 << 20, MAX_ZIP_ENTRIES, "outside its folder"},
        {"backslash", {{"..\\x.png", "x"}}, 1 << 20, MAX_ZIP_ENTRIES, "outside its folder"},
        {"link", {{"a.png", "x"}, {"b.png", "/etc/passwd", true}}, 1 << 20, MAX_ZIP_ENTRIES, "link"},
        {"too large", {{"a.png", "x"}, {"b.png", big}}, 1 << 20, MAX_ZIP_ENTRIES, "exceed the upload limit"},
        {"too many", {{"a.png", "x"}, {"b.png", "x"}, {"c.png", "x"}}, 1 << 20, 2, "more than 2 entries"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        write_zip(dir / "a.zip", c.entries);
        try {
            unpack_zip(dir / "a.zip", dir / "out", c.max_bytes, c.max_entries);
            // Records the failure without leaving the loop, so the remaining cases still run.
            ADD_FAILURE() << "not refused";
        } catch (const ZipRefused& e) {
            // The message has to match too, since a refusal for some other reason would throw the
            // same type.
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
        }
        // Not even the target folder may exist, which shows that the refusal came before the first
        // write.
        EXPECT_FALSE(fs::exists(dir / "out"));
        EXPECT_FALSE(fs::exists(dir.path().parent_path() / "x.png"));
    }
    TempDir dir;
    // Bytes that are no archive must give the same exception type as a refused one.
    write_file(dir / "not.zip", "not a zip at all");
    EXPECT_THROW(unpack_zip(dir / "not.zip", dir / "out", 1 << 20), ZipRefused);
}

}  // namespace
}  // namespace qm::test

// Reading the file-type filters of the Save dialog.
#include <gtest/gtest.h>

#include "desktop/native_window.h"

namespace qm::desktop {
namespace {

// Runs a table of filter texts through parse_file_type and checks the trimmed description and the
// patterns, in order, against each row.
TEST(FileType, TakesThePatternsFromTheParentheses) {
    struct Case {
        std::string text;
        std::string description;
        std::vector<std::string> patterns;
    };
    // Only the last parentheses give patterns, so "Odd (name) (*.gif)" keeps "(name)" in its
    // description; with no text before them, "(*.mp4)" uses the pattern as description too.
    const std::vector<Case> cases = {
        {"MP4 video (*.mp4)", "MP4 video", {"*.mp4"}},
        {"  Movies (*.mp4;*.mov) ", "Movies", {"*.mp4", "*.mov"}},
        {"Movies (*.mp4 *.m4v)", "Movies", {"*.mp4", "*.m4v"}},
        {"Odd (name) (*.gif)", "Odd (name)", {"*.gif"}},
        {"(*.mp4)", "*.mp4", {"*.mp4"}},
        {"*.mp4", "*.mp4", {"*.mp4"}},
        {"Nothing ()", "Nothing", {}},
        {"", "", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const FileType type = parse_file_type(c.text);
        EXPECT_EQ(type.description, c.description);
        EXPECT_EQ(type.patterns, c.patterns);
    }
}

}  // namespace
}  // namespace qm::desktop

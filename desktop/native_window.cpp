// The parts of the window facility that every backend shares.
#include "desktop/native_window.h"

namespace qm::desktop {
namespace {

std::string trim(const std::string& text) {
    const char* blanks = " \t\r\n";
    auto first = text.find_first_not_of(blanks);
    if (first == std::string::npos) return {};
    auto last = text.find_last_not_of(blanks);
    return text.substr(first, last - first + 1);
}

}  // namespace

FileType parse_file_type(const std::string& text) {
    FileType type;
    const std::string whole = trim(text);
    const auto open = whole.rfind('(');
    // A text that does not end in ")" is description and pattern at once; a blank one yields no
    // pattern.
    if (whole.empty() || whole.back() != ')' || open == std::string::npos) {
        type.description = whole;
        if (!whole.empty()) type.patterns.push_back(whole);
        return type;
    }
    type.description = trim(whole.substr(0, open));
    // In "MP4 video (*.mp4;*.m4v)" the parenthesis opens at 10 of 23 characters, so 23 - 10 - 2 =
    // 11 characters remain: "*.mp4;*.m4v".
    const std::string inner = whole.substr(open + 1, whole.size() - open - 2);
    std::string pattern;
    // The added ";" flushes the last pattern, and doubled separators add no empty one.
    for (char c : inner + ";") {
        if (c == ';' || c == ' ' || c == '\t') {
            if (!pattern.empty()) type.patterns.push_back(pattern);
            pattern.clear();
        } else {
            pattern += c;
        }
    }
    // "(*.mp4)" alone is described by its own pattern.
    if (type.description.empty()) type.description = inner;
    return type;
}

}  // namespace qm::desktop

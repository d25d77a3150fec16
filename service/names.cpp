#include "service/names.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "system/files.h"

namespace qm {

std::string source_name_from_filename(const std::string& filename) {
    std::size_t slash = filename.rfind('/');
    std::string name = slash == std::string::npos ? filename : filename.substr(slash + 1);
    name = split_extension(name).first;
    return name.empty() ? "video" : name;
}

namespace {

// Letters (Lu, Ll, Lt, Lm, Lo), characters with a numeric value, and the
// four characters space, ".", "_" and "-".
bool kept_in_file_name(UChar32 c) {
    if (c == ' ' || c == '.' || c == '_' || c == '-') return true;
    switch (u_charType(c)) {
        case U_UPPERCASE_LETTER:
        case U_LOWERCASE_LETTER:
        case U_TITLECASE_LETTER:
        case U_MODIFIER_LETTER:
        case U_OTHER_LETTER:
            return true;
        default:
            return u_getNumericValue(c) != U_NO_NUMERIC_VALUE;
    }
}

}  // namespace

std::string sanitize_name(const std::string& name) {
    // Decode UTF-8; ill-formed sequences are dropped like any other
    // character that is not kept.
    std::vector<UChar32> kept;
    const auto* bytes = reinterpret_cast<const uint8_t*>(name.data());
    const int32_t length = static_cast<int32_t>(std::min<std::size_t>(name.size(), INT32_MAX));
    for (int32_t i = 0; i < length;) {
        UChar32 c;
        U8_NEXT(bytes, i, length, c);
        if (c >= 0 && kept_in_file_name(c)) kept.push_back(c);
    }

    // Trim spaces at both ends, then turn inner spaces into hyphens.
    auto first = std::find_if(kept.begin(), kept.end(), [](UChar32 c) { return c != ' '; });
    auto last = std::find_if(kept.rbegin(), kept.rend(), [](UChar32 c) { return c != ' '; }).base();
    std::vector<UChar32> trimmed(first, first < last ? last : first);
    std::replace(trimmed.begin(), trimmed.end(), UChar32{' '}, UChar32{'-'});
    if (trimmed.size() > 60) trimmed.resize(60);

    std::string out;
    for (UChar32 c : trimmed) {
        char buffer[U8_MAX_LENGTH];
        int32_t at = 0;
        U8_APPEND_UNSAFE(buffer, at, c);
        out.append(buffer, static_cast<std::size_t>(at));
    }
    return out.empty() ? "video" : out;
}

}  // namespace qm

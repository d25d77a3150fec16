// Save names made from the uploaded file's name.
#include <string>

#include <gtest/gtest.h>

#include "service/names.h"

namespace qm {
namespace {

// Pins down how sanitize_name turns an uploaded name into a save name, comparing exact UTF-8
// bytes. The table shows which characters stay, and that a name with nothing left becomes "video".
// Outer spaces are trimmed, while each inner space becomes its own hyphen.
TEST(SanitizeName, KeepsLettersDigitsAndFourMarks) {
    struct Case {
        const char* name;
        std::string input;
        std::string expected;
    };
    // Some literals are split because a \x escape takes in all the hex digits after it: the b
    // following \xA0 would otherwise join the escape.
    const Case cases[] = {
        {"brackets dropped, spaces to hyphens", "My Clip (final)", "My-Clip-final"},
        {"symbols only", "!@#$%^&*()+=[]{}", "video"},
        {"empty", "", "video"},
        {"spaces only", "   ", "video"},
        {"two inner spaces", "a  b", "a--b"},
        {"outer spaces trimmed", "  clip  ", "clip"},
        {"tab dropped, not replaced", "a\tb", "ab"},
        {"slashes dropped", "../etc/passwd", "..etcpasswd"},
        {"the four kept marks", "v1.2_final-cut x", "v1.2_final-cut-x"},
        {"decomposed accent loses its mark", "Cafe\xCC\x81", "Cafe"},
        {"precomposed accent stays", "Caf\xC3\xA9", "Caf\xC3\xA9"},
        {"CJK letters", "\xE8\xA7\x86\xE9\xA2\x91 1", "\xE8\xA7\x86\xE9\xA2\x91-1"},
        {"Arabic-Indic digit", "clip \xD9\xA3", "clip-\xD9\xA3"},
        {"roman numeral and vulgar fraction", "\xE2\x85\xAB\xC2\xBD", "\xE2\x85\xAB\xC2\xBD"},
        {"modifier letter", "a\xCA\xB0", "a\xCA\xB0"},
        {"emoji dropped", "clip\xF0\x9F\x98\x80", "clip"},
        {"no-break space dropped", "a\xC2\xA0" "b", "ab"},
        {"ill-formed bytes dropped", "\xFF\xFE" "ab\xC3" "c\xED\xA0\x80", "abc"},
        {"trimmed before hyphens", " a b ", "a-b"},
    };
    for (const auto& c : cases) EXPECT_EQ(sanitize_name(c.input), c.expected) << c.name;
}

// In the last case the 59 letters and the hyphen fill the sixty, so the c is cut and the hyphen
// stays at the end.
TEST(SanitizeName, KeepsTheFirstSixtyCodePoints) {
    EXPECT_EQ(sanitize_name(std::string(100, 'a')), std::string(60, 'a'));
    std::string accented;
    for (int i = 0; i < 70; ++i) accented += "\xC3\xA9";
    std::string sixty;
    for (int i = 0; i < 60; ++i) sixty += "\xC3\xA9";
    // Each accented letter is two bytes, so the 60 kept take 120; a limit counted in bytes would
    // leave only 30.
    EXPECT_EQ(sanitize_name(accented), sixty);
    // Dropped characters do not count; the cut comes after the hyphens.
    EXPECT_EQ(sanitize_name(std::string(30, '!') + std::string(59, 'b') + " c"), std::string(59, 'b') + "-");
}

}  // namespace
}  // namespace qm

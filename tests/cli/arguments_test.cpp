// quivermark-render's command line: the options made from the settings
// table, and every kind of bad input refused with one line and status 2.
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "effects/settings.h"
#include "tests/cli/cli_support.h"
#include "tests/support/media.h"
#include "tests/support/process.h"
#include "video/output_formats.h"

namespace qm::test {
namespace {
namespace fs = std::filesystem;

// Runs the program as a user would and checks its status, output and error text. The clip is
// shared by the whole suite and only read, while each test gets a fresh dir, so a listing of that
// folder shows just what the one test and its runs left there.
class Arguments : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        media = new TempDir();
        // Six tiny frames are enough: of all the runs below, only the last one renders the clip.
        make_clip(*media / "clip.mp4", {.width = 64, .height = 48, .frames = 6});
    }
    static void TearDownTestSuite() { delete media; }
    static TempDir* media;
    TempDir dir;
};
// A pointer, so that the folder is made in SetUpTestSuite and removed in TearDownTestSuite rather
// than during static construction and destruction.
TempDir* Arguments::media = nullptr;

TEST_F(Arguments, HelpShowsEverySettingFromTheTable) {
    const RunResult r = run_render({"--help"}, dir.path());
    ASSERT_EQ(r.exit_code, 0) << r.err;
    // Help that was asked for goes to standard output and leaves standard error empty.
    EXPECT_EQ(r.err, "");
    const EffectParams defaults;
    for (const Setting& setting : settings()) {
        SCOPED_TRACE(setting.name);
        // The trailing space keeps a setting from matching a longer option that starts with the
        // same name.
        const auto at = r.out.find(std::string("--") + setting.name + " ");
        ASSERT_NE(at, std::string::npos);
        // The entry runs to the next line that begins an option, so a text found in it belongs to
        // this setting and not to a neighbour. For the last option find gives npos, and substr
        // then takes everything to the end.
        const std::string entry = r.out.substr(at, r.out.find("\n  --", at + 1) - at);
        EXPECT_NE(entry.find(setting.help), std::string::npos) << entry;
        EXPECT_NE(entry.find(setting.label), std::string::npos) << entry;
        // The expected default is formatted from a default-constructed EffectParams, so changing a
        // default needs no change here.
        EXPECT_NE(entry.find("default " + value_text(setting, defaults)), std::string::npos)
            << entry;
        // What the help must say about accepted values depends on the type: each choice by its
        // value, "1 or 0" for a boolean, and the two limits for a number, such as "1 to 10" for
        // shift.
        if (setting.type == SettingType::choice) {
            for (const SettingChoice& choice : setting.choices)
                EXPECT_NE(entry.find(choice.value), std::string::npos) << entry;
        } else if (setting.type == SettingType::boolean) {
            EXPECT_NE(entry.find("1 or 0"), std::string::npos) << entry;
        } else {
            EXPECT_NE(entry.find(shortest_number_text(setting.min) + " to " +
                                 shortest_number_text(setting.max)),
                      std::string::npos)
                << entry;
        }
    }
    for (const OutputFormat& format : output_formats())
        EXPECT_NE(r.out.find(format.name), std::string::npos);
    // The batch naming rule is stated.
    EXPECT_NE(r.out.find("never overwritten"), std::string::npos);

    const RunResult version = run_render({"--version"}, dir.path());
    EXPECT_EQ(version.exit_code, 0);
    // rfind with position 0 matches only at the start, so the version text must begin with the
    // program's name.
    EXPECT_EQ(version.out.rfind("quivermark-render ", 0), 0u) << version.out;
}

TEST_F(Arguments, BadInputGetsOneLineAndStatus2) {
    const std::string clip = (*media / "clip.mp4").string();
    write_file(dir / "array.json", "[1, 2]");
    // Cut off after the colon, so that parsing itself fails; array.json is valid JSON but of the
    // wrong shape.
    write_file(dir / "broken.json", "{\"shift\": ");
    write_file(dir / "range.json", "{\"shift\": 40}");
    write_file(dir / "type.json", "{\"random\": {\"value\": 0.5}}");
    write_file(dir / "keys.json", "{\"random\": [0.5]}");
    // The first key, 2, lies within 1 to 10 and the second, 12, does not, so the message has to
    // name frame 30 to point at the right one.
    write_file(dir / "key_range.json",
               "{\"shift\": [{\"frame\": 0, \"value\": 2}, {\"frame\": 30, \"value\": 12}]}");
    write_file(dir / "key_ease.json",
               "{\"noise_type\": [{\"frame\": 0, \"value\": \"static\", \"ease\": \"bounce\"}]}");
    write_file(dir / "choice.json", "{\"noise_type\": \"sparkle\"}");
    write_file(dir / "format.json", "{\"format\": \"avi\"}");
    // A folder under a preset's name: the path exists but cannot be read as a file.
    fs::create_directory(dir / "folder.json");

    struct Case {
        const char* what;
        std::vector<std::string> args;
        const char* message;  // part of the line
    };
    // Each case breaks one thing and keeps the rest of the command valid, so the message can come
    // only from that fault. The numbers sit just past a limit, such as 11 for a range of 1 to 10.
    // One case uses the --name=value form. The range 5:5 is refused as well, so B has to be
    // greater than A. Where only an option or file name is expected, the rest of the wording is
    // left open.
    const Case cases[] = {
        {"unknown option", {clip, "-o", "out.mp4", "--bogus", "1"}, "unknown option --bogus"},
        {"integer above its range",
         {clip, "-o", "out.mp4", "--shift", "11"},
         "--shift: 11 is out of range (1 to 10)"},
        {"integer below its range",
         {clip, "-o", "out.mp4", "--ca_red", "-11"},
         "--ca_red: -11 is out of range (-10 to 10)"},
        {"number above its range",
         {clip, "-o", "out.mp4", "--noise_intensity", "0.6"},
         "--noise_intensity: 0.6 is out of range (0 to 0.5)"},
        {"number below its range",
         {clip, "-o", "out.mp4", "--edge_sens=0.05"},
         "--edge_sens: 0.05 is out of range (0.1 to 1)"},
        {"integer of the wrong type",
         {clip, "-o", "out.mp4", "--hold", "2.5"},
         "--hold: '2.5' is not a whole number"},
        {"number of the wrong type",
         {clip, "-o", "out.mp4", "--random", "half"},
         "--random: 'half' is not a number"},
        {"unknown choice",
         {clip, "-o", "out.mp4", "--wave_type", "zigzag"},
         "--wave_type: 'zigzag' is not one of noise, sine"},
        {"option without its value", {clip, "-o", "out.mp4", "--shift"}, "--shift"},
        {"missing input", {"missing.mp4", "-o", "out.mp4"}, "no input file missing.mp4"},
        {"input that is a folder", {".", "-o", "out.mp4"}, "the input . is a folder"},
        {"no input", {"-o", "out.mp4"}, "INPUT is required"},
        {"no output", {clip}, "--output is required"},
        {"several inputs into one file",
         {clip, clip, "-o", "out.mp4"},
         "several inputs need a folder"},
        {"output in a missing folder", {clip, "-o", "nowhere/out.mp4"}, "no folder nowhere"},
        {"output onto the input", {clip, "-o", clip}, "is the INPUT"},
        {"unknown format",
         {clip, "-o", "out.mp4", "--format", "avi"},
         "--format: 'avi' is not one of mp4, gif, webm, mov"},
        {"format against the extension",
         {clip, "-o", "out.webm", "--format", "gif"},
         "--format gif does not match the extension of out.webm"},
        {"frames without a colon",
         {clip, "-o", "out.mp4", "--frames", "12"},
         "--frames: '12' is not a range A:B"},
        {"frames backwards",
         {clip, "-o", "out.mp4", "--frames", "5:5"},
         "--frames: '5:5' is not a range A:B"},
        {"frames negative", {clip, "-o", "out.mp4", "--frames", "-2:5"}, "--frames"},
        {"threads zero", {clip, "-o", "out.mp4", "--threads", "0"}, "--threads"},
        {"missing preset", {clip, "-o", "out.mp4", "--preset", "none.json"}, "none.json"},
        {"preset that is a folder",
         {clip, "-o", "out.mp4", "--preset", "folder.json"},
         "folder.json"},
        {"preset not an object",
         {clip, "-o", "out.mp4", "--preset", "array.json"},
         "the preset array.json is not a JSON object"},
        {"preset not JSON",
         {clip, "-o", "out.mp4", "--preset", "broken.json"},
         "the preset broken.json is not valid JSON"},
        {"preset value out of range",
         {clip, "-o", "out.mp4", "--preset", "range.json"},
         "the preset range.json: shift: 40 is out of range (1 to 10)"},
        {"preset value of the wrong type",
         {clip, "-o", "out.mp4", "--preset", "type.json"},
         "the preset type.json: random: {\"value\":0.5} is not a number"},
        {"preset keys that are not key objects",
         {clip, "-o", "out.mp4", "--preset", "keys.json"},
         "the preset keys.json: random: every key must be an object with a frame and a value"},
        {"preset key out of range",
         {clip, "-o", "out.mp4", "--preset", "key_range.json"},
         "the preset key_range.json: shift: key at frame 30: 12 is out of range (1 to 10)"},
        {"preset key with an unknown ease",
         {clip, "-o", "out.mp4", "--preset", "key_ease.json"},
         "the preset key_ease.json: noise_type: key at frame 0: unknown ease \"bounce\""},
        {"preset choice unknown",
         {clip, "-o", "out.mp4", "--preset", "choice.json"},
         "the preset choice.json: noise_type: 'sparkle' is not one of"},
        {"preset format unknown",
         {clip, "-o", "out.mp4", "--preset", "format.json"},
         "the preset format.json: format: \"avi\" is not one of"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Relative names such as range.json and out.mp4 are meant for dir, where the presets were
        // written.
        const RunResult r = run_render(c.args, dir.path());
        EXPECT_EQ(r.exit_code, 2);
        EXPECT_EQ(r.out, "");
        const std::vector<std::string> lines = lines_of(r.err);
        // Asserted rather than expected, because lines[0] is read next and would not exist if
        // nothing was printed. More than one line, such as a usage text after the message, fails
        // too.
        ASSERT_EQ(lines.size(), 1u) << r.err;
        EXPECT_EQ(lines[0].rfind("quivermark-render: ", 0), 0u) << lines[0];
        EXPECT_NE(lines[0].find(c.message), std::string::npos) << lines[0];
        // Checked after every case, so a file created too early is reported under the case that
        // made it.
        EXPECT_FALSE(fs::exists(dir / "out.mp4"));
        EXPECT_FALSE(fs::exists(dir / "out.webm"));
    }
    // Nothing but the test's own files is left in the folder.
    EXPECT_EQ(folder_entries(dir.path()),
              (std::vector<std::string>{"array.json", "broken.json", "choice.json", "folder.json",
                                        "format.json", "key_ease.json", "key_range.json",
                                        "keys.json", "range.json", "type.json"}));
}


// An OUTPUT whose extension names no format is refused before anything is
// written, naming the formats, unless --format (or the preset's "format")
// names one.
TEST_F(Arguments, AnOutputWhoseExtensionNamesNoFormatIsRefused) {
    const std::string clip = (*media / "clip.mp4").string();
    write_file(dir / "look.json", "{\"shift\": 4}");
    std::string extensions, names;
    // Both lists are built from the format table in its own order, so a new format changes the
    // expected message by itself.
    for (const OutputFormat& format : output_formats()) {
        extensions += std::string(extensions.empty() ? "" : ", ") + format.extension;
        names += std::string(names.empty() ? "" : ", ") + format.name;
    }
    // An unknown extension, none at all, a known one followed by another (only the last counts),
    // and a bare dot.
    for (const char* output : {"out.avi", "out", "out.mkv", "out.mp4.part", "out."}) {
        SCOPED_TRACE(output);
        // The preset sets only shift. Having one without a "format" must not change the refusal.
        for (const bool with_preset : {false, true}) {
            std::vector<std::string> args = {clip, "-o", output};
            if (with_preset) args.insert(args.end(), {"--preset", "look.json"});
            const RunResult r = run_render(args, dir.path());
            EXPECT_EQ(r.exit_code, 2);
            EXPECT_EQ(r.out, "");
            // The full text is compared, final newline included, so the message must match to the
            // letter and stand alone.
            EXPECT_EQ(r.err, std::string("quivermark-render: the extension of ") + output +
                                 " names no format (" + extensions + "); name one with --format " +
                                 names + "\n");
        }
    }
    // After all ten refused runs the preset is still the only entry, so no output or partial file
    // was left.
    EXPECT_EQ(folder_entries(dir.path()), std::vector<std::string>{"look.json"});

    // Named by --format, the file is written under the name given.
    const RunResult named =
        run_render({clip, "-o", "out.avi", "--format", "webm", "-q"}, dir.path());
    // The same name was refused above without --format, so success here is owed to that option.
    // The test stops on failure, since looking for the file would then say nothing more.
    ASSERT_EQ(named.exit_code, 0) << named.err;
    EXPECT_TRUE(fs::exists(dir / "out.avi"));
}

}  // namespace
}  // namespace qm::test

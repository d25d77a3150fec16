// The final encode with stand-in encoders: the two command lines, the outcome
// of every combination of exit statuses, and the programs that cannot run.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/process.h"
#include "video/encoder.h"

namespace qm::test {
namespace {
namespace fs = std::filesystem;

// The permissions are set after writing, so a script can also be made that may not be executed.
void write_script(const fs::path& path, const std::string& body, fs::perms perms = fs::perms(0755)) {
    write_file(path, body);
    fs::permissions(path, perms);
}

// Gives each test a folder with an intermediate and a source whose contents are plain words.
// Reading the output path then tells at once whether the intermediate was kept or replaced.
class EncodeForWeb : public ::testing::Test {
protected:
    void SetUp() override {
        write_file(intermediate(), "INTERMEDIATE");
        write_file(source(), "SOURCE");
    }
    fs::path intermediate() const { return dir / "job_lineboil.mp4"; }
    fs::path final_file() const { return dir / "job_lineboil_final.mp4"; }
    fs::path source() const { return dir / "job_input.mp4"; }
    // The intermediate's path is passed as the input and again as the output. The encoder must
    // therefore write to the separate final path, and its result takes the intermediate's place
    // only after success.
    void encode() {
        encode_for_web(intermediate().string(), source().string(), intermediate().string(), encoder);
    }

    TempDir dir;
    // When empty, the encoder is looked up by its bare name through PATH.
    std::optional<std::string> encoder;  // the encoder found at start-up
};

// Only an ending ".mp4" is replaced. The same letters in a folder name stay, and a path without
// the extension simply gets "_final.mp4" added.
TEST(FinalEncodePath, ReplacesTheTrailingMp4) {
    EXPECT_EQ(final_encode_path("/out/abc_lineboil.mp4"), "/out/abc_lineboil_final.mp4");
    EXPECT_EQ(final_encode_path("/out.mp4/abc_lineboil.mp4"), "/out.mp4/abc_lineboil_final.mp4");
    EXPECT_EQ(final_encode_path("/out/clip"), "/out/clip_final.mp4");
}

// The script logs its arguments and always fails, which forces the second run, so one call shows
// both command lines.
TEST_F(EncodeForWeb, RunsBothCommandLinesExactly) {
    fs::path log = dir / "log.txt";
    // Each run appends "---" with its argument count, then one argument a line. printf prints
    // arguments as they are, whereas echo may take some for options or escapes.
    write_script(dir / "ffmpeg", "#!/bin/sh\n{ echo \"--- $#\"; for a in \"$@\"; do printf '%s\\n' \"$a\"; done; } >> '" +
                                     log.string() + "'\nexit 1\n");
    encoder = (dir / "ffmpeg").string();
    encode();

    std::vector<std::vector<std::string>> runs;
    std::istringstream lines(read_file(log));
    for (std::string line; std::getline(lines, line);) {
        // A marker line opens a new run. The script writes it first, so runs.back() exists by the
        // time an argument is read.
        if (line.rfind("--- ", 0) == 0) runs.emplace_back();
        else runs.back().push_back(line);
    }
    const std::string in = intermediate().string(), src = source().string(),
                      fin = final_file().string();
    // The picture comes from the first input and the sound from the second. The "?" in "1:a:0?"
    // makes the sound optional, so a silent source is no error by itself.
    const std::vector<std::string> with_audio = {
        "-y", "-i", in, "-i", src, "-c:v", "libx264", "-preset", "fast", "-crf", "18",
        "-pix_fmt", "yuv420p", "-c:a", "aac", "-b:a", "192k", "-map", "0:v:0", "-map",
        "1:a:0?", "-shortest", "-movflags", "+faststart", fin};
    // The second try leaves out the source altogether, so trouble with its sound cannot spoil the
    // picture.
    const std::vector<std::string> video_only = {
        "-y", "-i", in, "-c:v", "libx264", "-preset", "fast", "-crf", "18", "-pix_fmt",
        "yuv420p", "-movflags", "+faststart", fin};
    // The scripts of the outcome test tell the two runs apart by these counts, 25 and 14. A
    // changed command line needs those scripts changed too.
    ASSERT_EQ(with_audio.size(), 25u);
    ASSERT_EQ(video_only.size(), 14u);
    ASSERT_EQ(runs.size(), 2u);
    EXPECT_EQ(runs[0], with_audio);
    EXPECT_EQ(runs[1], video_only);
}

struct Outcome {
    const char* name;
    const char* script;            // body after the shebang; $last is the final path
    const char* output;            // what the output path holds afterwards
    std::optional<std::string> final_left;  // what stays at the final path, if anything
};

TEST_F(EncodeForWeb, OutcomeOfEachExitStatus) {
    // When the first run fails, $# is 25 and the script leaves early; the second run has 14
    // arguments and writes "FINAL14". Death by a signal counts as failure like any other. An exit
    // status of 0 without a file must not cost the intermediate.
    const Outcome cases[] = {
        {"first run succeeds", "echo \"FINAL$#\" > \"$last\"; exit 0", "FINAL25\n", std::nullopt},
        {"first fails, second succeeds",
         "[ $# -eq 25 ] && exit 3; echo \"FINAL$#\" > \"$last\"; exit 0", "FINAL14\n", std::nullopt},
        {"first killed by a signal, second succeeds",
         "[ $# -eq 25 ] && kill -KILL $$; echo \"FINAL$#\" > \"$last\"; exit 0", "FINAL14\n",
         std::nullopt},
        {"both fail, leaving a partial file", "echo PARTIAL > \"$last\"; exit 1", "INTERMEDIATE",
         std::string("PARTIAL\n")},
        {"success without a file keeps the intermediate", "exit 0", "INTERMEDIATE", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Called again by hand because a successful case has replaced the intermediate with the
        // encoder's output.
        SetUp();
        fs::remove(final_file());
        write_script(dir / "ffmpeg",
                     std::string("#!/bin/sh\nfor a in \"$@\"; do last=$a; done\n") + c.script + "\n");
        encoder = (dir / "ffmpeg").string();
        ASSERT_NO_THROW(encode());
        EXPECT_EQ(read_file(intermediate()), c.output);
        // After a success the file has moved to the output path. A partial file from two failed
        // runs stays where it is.
        EXPECT_EQ(fs::exists(final_file()), c.final_left.has_value());
        if (c.final_left && fs::exists(final_file())) {
            EXPECT_EQ(read_file(final_file()), *c.final_left);
        }
    }
}

// An encoder that does not exist is no error: the intermediate stays as the result and nothing is
// thrown. Whether only the file or its whole folder is missing makes no difference.
TEST_F(EncodeForWeb, MissingEncoderLeavesTheIntermediate) {
    for (const std::string& program : {(dir / "no-such-ffmpeg").string(), std::string("/nonexistent/dir/ffmpeg")}) {
        SCOPED_TRACE(program);
        encoder = program;
        ASSERT_NO_THROW(encode());
        EXPECT_EQ(read_file(intermediate()), "INTERMEDIATE");
        EXPECT_FALSE(fs::exists(final_file()));
    }
}

// Unlike a missing encoder, one that is there but cannot be started raises system_error with the
// start's own error number. The intermediate still stays as it was.
TEST_F(EncodeForWeb, EncoderThatCannotBeStartedFailsTheJob) {
    struct Case {
        const char* name;
        std::string content;
        fs::perms perms;
        int error;
    };
    // The garbage is executable but has no known format, so the start must report ENOEXEC. Handing
    // such a file to a shell, as execvp does, would hide that. Its length is given explicitly.
    const Case cases[] = {
        {"no execute permission", "#!/bin/sh\nexit 0\n", fs::perms(0644), EACCES},
        {"a folder", "", fs::perms(0755), EACCES},
        {"not a program", std::string("\x01\x02garbage\n", 10), fs::perms(0755), ENOEXEC},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The error number alone would clash, since two cases expect EACCES. The first letter of
        // the case name keeps their paths apart.
        fs::path program = dir / (std::string("encoder-") + std::to_string(c.error) + c.name[0]);
        // Empty content marks the case that needs a folder in place of a file.
        if (c.content.empty()) fs::create_directory(program);
        else write_script(program, c.content, c.perms);
        encoder = program.string();
        try {
            encode();
            ADD_FAILURE() << "no exception";
        } catch (const std::system_error& e) {
            EXPECT_EQ(e.code().value(), c.error) << e.what();
        }
        EXPECT_EQ(read_file(intermediate()), "INTERMEDIATE");
    }
}

// PATH is replaced, not extended, so no installed ffmpeg can be found instead. The script manages
// with what the shell has built in and needs no PATH itself.
TEST_F(EncodeForWeb, BareNameIsFoundThroughPath) {
    fs::create_directories(dir / "bin");
    write_script(dir / "bin" / "ffmpeg",
                 "#!/bin/sh\nfor a in \"$@\"; do last=$a; done\necho FROM-PATH > \"$last\"\n");
    // Copied into a string, because setenv may invalidate the pointer that getenv returned.
    std::string saved_path = std::getenv("PATH") ? std::getenv("PATH") : "";
    ::setenv("PATH", (dir / "bin").c_str(), 1);
    encoder = std::nullopt;
    encode();
    ::setenv("PATH", saved_path.c_str(), 1);
    EXPECT_EQ(read_file(intermediate()), "FROM-PATH\n");
}

// The encoder reads nothing from us and writes nowhere we can see: its
// standard streams are /dev/null and none of our other descriptors reach it.
TEST_F(EncodeForWeb, ChildGetsOnlyNullStreams) {
    fs::path log = dir / "fds.txt";
    // Opened without O_CLOEXEC, so the descriptor would pass to a child unless the start code
    // prevents it.
    int ours = ::open(source().c_str(), O_RDONLY);  // inheritable on purpose
    ASSERT_GE(ours, 0);
    // Takes the lowest free number from 200 up, well above those the shell is likely to open for
    // itself. The copy is inheritable too, and the script looks for exactly this number.
    int high = ::fcntl(ours, F_DUPFD, 200);
    ::close(ours);
    ASSERT_GE(high, 200);
    // $$ stays the main shell's process number even inside $(...), where standard output is a
    // pipe. The links therefore show the streams the encoder was given.
    write_script(dir / "ffmpeg",
                 "#!/bin/sh\nstreams=\"$(readlink /proc/$$/fd/0) $(readlink /proc/$$/fd/1) "
                 "$(readlink /proc/$$/fd/2)\"\n[ -e /proc/$$/fd/" + std::to_string(high) +
                     " ] && streams=\"$streams LEAKED\"\necho \"$streams\" >> '" + log.string() +
                     "'\necho noise; echo noise >&2\nexit 1\n");
    encoder = (dir / "ffmpeg").string();
    encode();
    ::close(high);
    // The script fails, so both runs leave a line. Any other stream, or a descriptor that got
    // through, would change the text.
    EXPECT_EQ(read_file(log), "/dev/null /dev/null /dev/null\n/dev/null /dev/null /dev/null\n");
}

}  // namespace
}  // namespace qm::test

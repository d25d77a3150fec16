// quivermark-render against the real service and real ffmpeg: the same
// frames as a /process render, presets, chunks joined like a farm's, batches,
// failures and progress.
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "effects/settings.h"
#include "tests/cli/cli_support.h"
#include "tests/support/media.h"
#include "tests/support/process.h"
#include "tests/support/service.h"
#include "tests/support/video_probe.h"

namespace qm::test {
namespace {
namespace fs = std::filesystem;
using nlohmann::json;

// The command-line form of a settings object: --name value for each member.
std::vector<std::string> options_of(const json& settings) {
    std::vector<std::string> args;
    // nlohmann's json::object keeps its members sorted by name, so the options come out in name
    // order and not in the order a case writes them.
    for (const auto& [name, value] : settings.items()) {
        args.push_back("--" + name);
        // Text goes in bare because dump() would put JSON quotes around it; numbers are dumped, so
        // {"shift", 5} becomes --shift 5 and {"ca_red", -2} becomes --ca_red -2.
        args.push_back(value.is_string() ? value.get<std::string>() : value.dump());
    }
    return args;
}

// The clips in `media` are made once for the whole suite and only read by the tests, while `dir`
// is new for each test. Several tests compare the full listing of `dir`, so nothing shared may be
// written there.
class Render : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        media = new TempDir();
        // The progress test counts on these 20 frames ("20/20 frames"), and the service comparison
        // on the sound track.
        make_clip(*media / "tone.mp4",
                  {.width = 96, .height = 64, .frames = 20, .audio = true, .pattern = "testsrc2"});
        // Six frames is a number other tests spell out: the batch counts, the message "the clip
        // has 6" and the range 2:6 all depend on it.
        make_clip(*media / "short.mp4", {.width = 64, .height = 48, .frames = 6});
        // 0.8 s at 10 frames per second makes a GIF of 8 frames, far shorter than the 5 s that the
        // batch test expects after looping.
        const RunResult gif =
            run({ffmpeg_program(), "-nostdin", "-v", "error", "-f", "lavfi", "-i",
                 "testsrc=size=64x48:rate=10:duration=0.8", (*media / "anim.gif").string()});
        // Throwing with ffmpeg's own text shows the cause here, where otherwise each test that
        // reads the GIF would fail with a less direct message.
        if (gif.exit_code != 0) throw std::runtime_error("no GIF: " + gif.err);
    }
    static void TearDownTestSuite() { delete media; }
    // GoogleTest builds a new fixture object for each test, so the folder has to be static to be
    // shared; it is a pointer so that its life runs from suite setup to teardown.
    static TempDir* media;
    TempDir dir;
};
TempDir* Render::media = nullptr;

TEST_F(Render, FramesAreThoseOfTheServiceForEveryFormatAndInput) {
    struct Case {
        const char* what;
        const char* clip;
        const char* format;
        json settings;
    };
    // Sets an option for each of several stages at once, with a negative and a fractional value
    // among them, so that both ways of passing settings have to read such numbers alike.
    const json grain = {{"shift", 5},
                        {"region", 9},
                        {"hold", 1},
                        {"wave_type", "sine"},
                        {"ca_red", -2},
                        {"ca_blue", 3},
                        {"noise_type", "grain_medium"},
                        {"noise_intensity", 0.3}};
    const Case cases[] = {
        {"defaults, MP4 with sound", "tone.mp4", "mp4", json::object()},
        {"every stage, MP4", "tone.mp4", "mp4", grain},
        {"GIF output", "tone.mp4", "gif", {{"noise_type", "scanlines"}, {"noise_intensity", 0.2}}},
        {"WebM", "tone.mp4", "webm", {{"variations", 3}, {"edge_weight", 0.2}}},
        {"ProRes", "tone.mp4", "mov", {{"chunkiness", 0.1}, {"ca_blur", 2}, {"ca_green", 4}}},
        {"animated GIF input",
         "anim.gif",
         "mp4",
         {{"noise_type", "perlin_fine"}, {"noise_intensity", 0.4}}},
    };
    // One service takes all the cases in turn, so a case also runs after renders with other
    // settings and formats.
    Service service;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A copy, since the format is added to the JSON only. The command line gets it from the
        // output's extension instead, as in cli.webm, and options_of must not see it as a setting.
        json body = c.settings;
        body["format"] = c.format;
        const fs::path served = render_with_service(service, *media / c.clip, c.clip, body);

        const fs::path output = dir / (std::string("cli.") + c.format);
        std::vector<std::string> args = {(*media / c.clip).string(), "-o", output.string(),
                                         "--quiet"};
        const std::vector<std::string> settings = options_of(c.settings);
        args.insert(args.end(), settings.begin(), settings.end());
        const RunResult r = run_render(args, dir.path());
        ASSERT_EQ(r.exit_code, 0) << r.err;
        // With --quiet a successful render leaves the error stream empty, so even a harmless
        // notice fails here.
        EXPECT_EQ(r.err, "");

        const std::vector<std::string> expected = decoded_frames(served);
        const std::vector<std::string> actual = decoded_frames(output);
        // Two empty lists would compare equal, so this makes sure that something was decoded at
        // all.
        EXPECT_FALSE(expected.empty());
        // Has to stop the test on a mismatch, because the loop below indexes `actual` by the size
        // of `expected`.
        ASSERT_EQ(actual.size(), expected.size());
        // The frames are compared inside EXPECT_TRUE so that a failure prints the frame number and
        // not the raw pixels of both strings.
        for (std::size_t i = 0; i < expected.size(); ++i)
            EXPECT_TRUE(actual[i] == expected[i]) << "frame " << i;
        // Compares only whether there is a sound track, which also covers the cases where neither
        // output has one, such as GIF.
        EXPECT_EQ(probe_video(output).audio.has_value(), probe_video(served).audio.has_value());
        EXPECT_EQ(frame_times(output), frame_times(served));
    }
}

TEST_F(Render, APresetGivesItsSettingsAndFormatAndTheCommandLineWins) {
    // Numbers and text as the page's preset files have them; other members
    // are left alone.
    write_file(dir / "look.json",
               R"({"shift": "5", "noise_type": "grain_fine", "noise_intensity": 0.2,
                                      "region": 12, "format": "webm", "name": "my look"})");
    const std::string clip = (*media / "short.mp4").string();
    // The name preset.out says nothing about a format, so WebM can only come from the preset. The
    // preset's shift is "5" and the command line's is 2; the render must use 2.
    const RunResult preset = run_render(
        {clip, "-o", "preset.out", "--preset", "look.json", "--shift", "2", "-q"}, dir.path());
    ASSERT_EQ(preset.exit_code, 0) << preset.err;
    // The same look spelled out as options, with shift 2 and the preset's other three settings; it
    // is the reference for the frames of preset.out.
    const RunResult options =
        run_render({clip, "-o", "options.webm", "--shift", "2", "--noise_type", "grain_fine",
                    "--noise_intensity", "0.2", "--region", "12", "-q"},
                   dir.path());
    ASSERT_EQ(options.exit_code, 0) << options.err;
    // Shows that the format came from the preset: "webm" gives a VP9 stream despite the .out
    // extension.
    EXPECT_EQ(probe_video(dir / "preset.out").video->codec, "vp9");
    EXPECT_EQ(decoded_frames(dir / "preset.out"), decoded_frames(dir / "options.webm"));

    // The same without the override differs: the preset's shift 5 is used.
    const RunResult plain =
        run_render({clip, "-o", "five.webm", "--preset", "look.json", "-q"}, dir.path());
    ASSERT_EQ(plain.exit_code, 0) << plain.err;
    // Without this check the equality above would also hold if shift had no effect on the picture.
    EXPECT_NE(decoded_frames(dir / "five.webm"), decoded_frames(dir / "options.webm"));

    // A preset as the page saves it: every setting as its control's text.
    json page = json::object();
    const EffectParams defaults;
    // Filling in the default text of every setting first lets the two assignments after the loop
    // replace or add just what differs.
    for (const Setting& setting : settings()) page[setting.name] = value_text(setting, defaults);
    page["shift"] = "2";
    page["format"] = "gif";
    write_file(dir / "page.json", page.dump(2));
    const RunResult saved =
        run_render({clip, "-o", "page.out", "--preset", "page.json", "-q"}, dir.path());
    ASSERT_EQ(saved.exit_code, 0) << saved.err;
    // Names only the shift, so equal frames show that the default texts in page.json are read back
    // as the same values that apply when an option is left out.
    const RunResult given = run_render({clip, "-o", "given.gif", "--shift", "2", "-q"}, dir.path());
    ASSERT_EQ(given.exit_code, 0) << given.err;
    EXPECT_EQ(decoded_frames(dir / "page.out"), decoded_frames(dir / "given.gif"));
}

TEST_F(Render, ChunksJoinedMatchAWholeRender) {
    struct Case {
        const char* what;
        ClipSpec spec;
        // Ends are exclusive: {0, 12, 25, 37, 50} gives the ranges 0:12, 12:25, 25:37 and 37:50,
        // so each frame falls in exactly one chunk.
        std::vector<long long> bounds;  // chunk i: bounds[i] to bounds[i+1]
    };
    const Case cases[] = {
        {"H.264 with B-frames and sound, 4 unequal chunks",
         {.width = 320, .height = 240, .frames = 50, .audio = true, .pattern = "testsrc2"},
         {0, 12, 25, 37, 50}},
        {"MPEG-4 at an NTSC rate, 2 chunks, the last range past the end",
         {.width = 320,
          .height = 240,
          .frames = 30,
          .fps = "30000/1001",
          .pattern = "testsrc2",
          .codec = "mpeg4"},
         {0, 17, 1000}},
    };
    // Noise that follows the frame index, smooth enough to stay clear of
    // the encoder's own noise.
    const std::vector<std::string> settings = {
        "--noise_type", "perlin_coarse", "--noise_intensity", "0.3", "--hold", "3", "-q"};
    // The inner bounds 25, 37 and 17 are not multiples of the --hold value 3, while 12 is, so
    // chunks are tried at both kinds of start.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path clip = dir / "clip.mp4";
        make_clip(clip, c.spec);

        std::vector<std::string> args = {clip.string(), "-o", "whole.mp4"};
        args.insert(args.end(), settings.begin(), settings.end());
        const RunResult whole = run_render(args, dir.path());
        ASSERT_EQ(whole.exit_code, 0) << whole.err;

        std::vector<fs::path> chunks;
        // N bounds make N - 1 chunks. Stopping at i + 1 < size keeps bounds[i + 1] inside the
        // vector, and the chunks are collected in the order in which they are joined.
        for (std::size_t i = 0; i + 1 < c.bounds.size(); ++i) {
            const fs::path chunk = dir / ("chunk_" + std::to_string(i) + ".mp4");
            // Assigning starts the argument list afresh, so the range of the previous chunk is not
            // carried over.
            args = {clip.string(), "-o", chunk.string(), "--frames",
                    std::to_string(c.bounds[i]) + ":" + std::to_string(c.bounds[i + 1])};
            args.insert(args.end(), settings.begin(), settings.end());
            const RunResult r = run_render(args, dir.path());
            ASSERT_EQ(r.exit_code, 0) << r.err;
            EXPECT_FALSE(probe_video(chunk).audio) << "chunks carry no sound";
            chunks.push_back(chunk);
        }
        join_chunks(chunks, clip, dir / "joined.mp4");

        const std::vector<std::string> times = frame_times(dir / "whole.mp4");
        // Also holds for the last range 17:1000 of the 30-frame clip: that chunk has to stop at
        // frame 30 for the joined times to match.
        EXPECT_EQ(times.size(), static_cast<std::size_t>(c.spec.frames));
        EXPECT_EQ(frame_times(dir / "joined.mp4"), times);
        if (c.spec.audio) {
            const double whole_audio = audio_duration(dir / "whole.mp4");
            // audio_duration is negative without a sound stream, and two negative results would
            // pass the comparison that follows.
            ASSERT_GT(whole_audio, 0);
            EXPECT_NEAR(audio_duration(dir / "joined.mp4"), whole_audio, 0.025);
        }
        // The chunks are encoded separately with a lossy codec, so their pixels cannot be expected
        // to equal the whole render's. The lowest frame is judged, since an average could hide a
        // single wrong frame at a join.
        const PsnrResult psnr = frame_psnr(dir / "joined.mp4", dir / "whole.mp4");
        // Guards the PSNR check: a comparison that covered fewer frames could miss the bad ones.
        EXPECT_EQ(psnr.frames, c.spec.frames);
        EXPECT_GE(psnr.lowest, 40.0);
        // The next case uses the names chunk_0.mp4 and so on again, so the old files are cleared
        // first.
        for (const fs::path& chunk : chunks) fs::remove(chunk);
    }
}

// Lossless renders of the boil over time: seed 42 is the render without a
// seed, seed 7 another boil and noise on every frame; a loop shows frame
// N + k as frame k; chunks of a render at drawings per second on an NTSC
// rate give the frames of the whole render.
TEST_F(Render, SeedsLoopsAndBoilRatesInWholeAndChunkedRenders) {
    const fs::path still = dir / "still.mkv";
    // The colour bars do not move and FFV1 is lossless, so a difference between frames comes from
    // the render and frames can be compared byte for byte.
    make_clip(still, {.width = 64, .height = 48, .frames = 14, .fps = "30000/1001",
                      .pattern = "smptebars", .codec = "ffv1"});
    // Renders the still clip under a new name and returns its decoded frames. The extra settings
    // go after the fixed ones, so the loop render passes --noise_type twice, with perlin_fine
    // last.
    auto render = [&](const std::string& name, std::vector<std::string> settings) {
        std::vector<std::string> args = {still.string(), "-o", name, "--format", "ffv1", "-q",
                                         "--noise_type", "grain_medium", "--noise_intensity", "0.3"};
        args.insert(args.end(), settings.begin(), settings.end());
        const RunResult r = run_render(args, dir.path());
        // EXPECT and not ASSERT, because an ASSERT returns without a value and this lambda returns
        // the frames; callers check the frame count where they index.
        EXPECT_EQ(r.exit_code, 0) << r.err;
        return decoded_frames(dir / name);
    };
    const auto plain = render("plain.mkv", {});
    ASSERT_EQ(plain.size(), 14u);
    EXPECT_EQ(render("seed42.mkv", {"--seed", "42"}), plain);
    const auto seven = render("seed7.mkv", {"--seed", "7"});
    ASSERT_EQ(seven.size(), 14u);
    for (std::size_t i = 0; i < 14; ++i) EXPECT_NE(seven[i], plain[i]) << "frame " << i;

    const auto looped = render("loop.mkv", {"--loop_frames", "5", "--noise_type", "perlin_fine"});
    ASSERT_EQ(looped.size(), 14u);
    // With 14 frames and a loop of 5, k runs from 0 to 8: frame 5 is compared with frame 0, and at
    // the end frame 13 with frame 8.
    for (std::size_t k = 0; k + 5 < 14; ++k) EXPECT_EQ(looped[k + 5], looped[k]) << "frame " << k;
    // A render stuck on one picture would pass the loop check, so two neighbouring frames inside
    // the loop must differ.
    EXPECT_NE(looped[1], looped[0]);

    const std::vector<std::string> paced = {"--boil_rate", "12", "--variations", "8"};
    const auto whole = render("paced.mkv", paced);
    std::vector<std::string> joined;
    // The first character of each range names its chunk, giving chunk_0.mkv and chunk_6.mkv; a new
    // range needs a different first character.
    for (const char* range : {"0:6", "6:14"}) {
        std::vector<std::string> settings = paced;
        settings.insert(settings.end(), {"--frames", range});
        const auto chunk = render(std::string("chunk_") + range[0] + ".mkv", settings);
        // The decoded frames are simply strung together, 6 and then 8, with no need for
        // join_chunks; being lossless, they must equal the whole render exactly.
        joined.insert(joined.end(), chunk.begin(), chunk.end());
    }
    EXPECT_EQ(joined, whole);
}

TEST_F(Render, BatchesUseFreeSaveNamesAndGoOnPastAFailure) {
    const fs::path in = dir / "in";
    fs::create_directories(in);
    // The spaces and parentheses in this name must be turned into a plain save name:
    // My-Clip-final_boiled.mp4.
    fs::copy_file(*media / "short.mp4", in / "My Clip (final).mov");
    fs::copy_file(*media / "short.mp4", in / "a.mp4");
    // Shares the stem "a" with a.mp4, so both inputs of the batch want the name a_boiled.mp4.
    fs::copy_file(*media / "anim.gif", in / "a.gif");
    write_file(in / "broken.mp4", std::string(4096, 'x'));
    fs::create_directories(dir / "out");
    // Takes the first-choice name before the batch starts. Its text is checked afterwards, so an
    // overwrite would show.
    write_file(dir / "out" / "a_boiled.mp4", "kept");

    // The order matters: a.mp4 comes first and gets a_boiled-2.mp4, a.gif comes last and gets
    // a_boiled-3.mp4. The broken file stands second, so the two after it show that the batch goes
    // on.
    const RunResult r =
        run_render({(in / "a.mp4").string(), (in / "broken.mp4").string(),
                    (in / "My Clip (final).mov").string(), (in / "a.gif").string(), "-o", "out/"},
                   dir.path());
    // One failed clip is enough for exit code 1, even though the other three are rendered.
    EXPECT_EQ(r.exit_code, 1) << r.err;
    // The names are in byte order: capitals come before small letters, and "-" before ".", which
    // puts a_boiled-2.mp4 ahead of a_boiled.mp4.
    EXPECT_EQ(folder_entries(dir / "out"),
              (std::vector<std::string>{"My-Clip-final_boiled.mp4", "a_boiled-2.mp4",
                                        "a_boiled-3.mp4", "a_boiled.mp4"}));
    EXPECT_EQ(read_file(dir / "out" / "a_boiled.mp4"), "kept");
    EXPECT_EQ(probe_video(dir / "out" / "a_boiled-2.mp4").video->frames, 6);
    EXPECT_EQ(probe_video(dir / "out" / "My-Clip-final_boiled.mp4").video->frames, 6);
    EXPECT_EQ(probe_video(dir / "out" / "a_boiled-3.mp4").video->frames,
              50);  // the GIF's loop: 5 s at 10 fps

    const std::vector<std::string> lines = lines_of(r.err);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "3 of 4 rendered, 1 failed: " + (in / "broken.mp4").string());
    // Counts the lines that begin with the program's name and the broken file; the closing summary
    // names the file too but begins differently, so it is not counted.
    int error_lines = 0;
    for (const std::string& line : lines)
        if (line.rfind("quivermark-render: " + (in / "broken.mp4").string() + ": ", 0) == 0)
            ++error_lines;
    EXPECT_EQ(error_lines, 1) << r.err;

    // Into a new folder, in another format, quietly: nothing on either stream.
    const RunResult quiet =
        run_render({(in / "a.mp4").string(), "-o", "new/", "--format", "gif", "-q"}, dir.path());
    EXPECT_EQ(quiet.exit_code, 0) << quiet.err;
    EXPECT_EQ(quiet.err, "");
    EXPECT_EQ(quiet.out, "");
    // The output folder did not exist before, so the program has to create it; inside it the plain
    // name is free and gets no number.
    EXPECT_EQ(folder_entries(dir / "new"), std::vector<std::string>{"a_boiled.gif"});
}

TEST_F(Render, AFailedRenderWritesOneLineAndNoOutput) {
    // A stand-in encoder that fails, found on the search path before the real one.
    const fs::path bin = dir / "bin";
    fs::create_directories(bin);
    // The script reads its input to the end before it exits with 1, so the failure shows in its
    // exit status and not as a pipe closed early.
    write_file(bin / "ffmpeg", "#!/bin/sh\ncat >/dev/null\nexit 1\n");
    // The search path only finds files that may be executed, so without this the real encoder
    // would run and the case would not fail.
    fs::permissions(bin / "ffmpeg", fs::perms(0755));
    write_file(dir / "broken.mp4", std::string(4096, 'x'));
    const std::string path = bin.string() + ":" + std::getenv("PATH");

    struct Case {
        const char* what;
        std::vector<std::string> args;
        SpawnOptions options;
        // Only a part of the error line, found anywhere in it, so the wording around it is free to
        // change.
        const char* message;
    };
    const std::string clip = (*media / "short.mp4").string();
    const Case cases[] = {
        {"not a video", {"broken.mp4", "-o", "out.mp4"}, {}, "broken.mp4: Cannot open video"},
        {"the encoder fails", {clip, "-o", "out.webm"}, {.env = {{"PATH", path}}}, "encoder"},
        {"frames past the end",
         {clip, "-o", "out.mp4", "--frames", "10:20"},
         {},
         "no frames in the range 10:20 (the clip has 6)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const RunResult r = run_render(c.args, dir.path(), c.options);
        EXPECT_EQ(r.exit_code, 1);
        const std::vector<std::string> lines = lines_of(r.err);
        std::vector<std::string> errors;
        // Only lines that begin with the program's name count as errors; progress lines may stand
        // beside them, as these runs are not quiet.
        for (const std::string& line : lines)
            if (line.rfind("quivermark-render: ", 0) == 0) errors.push_back(line);
        // Stops the case unless there is exactly one error, since errors[0] is read next.
        ASSERT_EQ(errors.size(), 1u) << r.err;
        EXPECT_NE(errors[0].find(c.message), std::string::npos) << errors[0];
        // Just the two entries the test made itself may remain, so neither a partial output nor a
        // temporary file is left behind. The check runs after each case, so a leftover would also
        // fail the later ones.
        EXPECT_EQ(folder_entries(dir.path()), (std::vector<std::string>{"bin", "broken.mp4"}));
    }
}

TEST_F(Render, ProgressOnATerminalOnAPipeAndQuiet) {
    const std::string clip = (*media / "tone.mp4").string();

    // Not a terminal: plain lines, a first and a last one.
    const RunResult plain = run_render({clip, "-o", "plain.mp4"}, dir.path());
    ASSERT_EQ(plain.exit_code, 0) << plain.err;
    EXPECT_EQ(plain.out, "");
    // Redrawing uses a carriage return, so one here would mean that the terminal display was sent
    // into a pipe.
    EXPECT_EQ(plain.err.find('\r'), std::string::npos);
    const std::vector<std::string> lines = lines_of(plain.err);
    // Needed before front() and back(), and two lines also make sure that the first and the last
    // are not the same line.
    ASSERT_GE(lines.size(), 2u) << plain.err;
    EXPECT_EQ(lines.front(), "tone.mp4: rendering");
    EXPECT_EQ(lines.back().rfind("tone.mp4: 20 frames in ", 0), 0u) << lines.back();
    EXPECT_NE(lines.back().find("wrote plain.mp4"), std::string::npos) << lines.back();

    // Quiet: nothing at all.
    const RunResult quiet = run_render({clip, "-o", "quiet.mp4", "--quiet"}, dir.path());
    ASSERT_EQ(quiet.exit_code, 0) << quiet.err;
    EXPECT_EQ(quiet.out + quiet.err, "");

    // A terminal: one line that redraws itself, with bar, frames, rate and
    // time left, ended once the render is done.
    int master = -1;
    winsize size{};
    // The width of 100 columns is what the line length check at the end of the test is based on;
    // change both together.
    size.ws_col = 100;
    size.ws_row = 24;
    const std::string out = (dir / "tty.mp4").string();
    // The child gets the new terminal as its input, output and error stream, which makes the
    // program see a terminal; the parent reads all it prints from `master`.
    const pid_t pid = forkpty(&master, nullptr, nullptr, &size);
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        const std::string program = render_program();
        execl(program.c_str(), program.c_str(), clip.c_str(), "-o", out.c_str(), "--threads", "1",
              static_cast<char*>(nullptr));
        // Reached only when execl fails. _exit leaves at once, without running the exit handlers
        // and buffered output copied from the test process; 127 then shows up as the exit status
        // below.
        _exit(127);
    }
    std::string shown;
    char buffer[4096];
    // Reads until the program has ended, before waiting for it: a terminal's buffer is small, and
    // a program blocked on a full one would never exit.
    for (;;) {
        const ssize_t n = ::read(master, buffer, sizeof buffer);
        if (n <= 0) break;  // EIO once the program has ended
        shown.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(master);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // WEXITSTATUS only has a meaning after a normal exit, so an end by a signal stops the test
    // here.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << shown;
    EXPECT_NE(shown.find("\rtone.mp4  ["), std::string::npos) << shown;
    EXPECT_NE(shown.find("20/20 frames"), std::string::npos) << shown;
    EXPECT_NE(shown.find("] 20/20 frames"), std::string::npos) << shown;
    EXPECT_NE(shown.find(" fps"), std::string::npos) << shown;
    EXPECT_NE(shown.find(" left"), std::string::npos) << shown;
    // The closing bracket directly after the marks shows that the bar is filled to its end and not
    // just partly drawn.
    EXPECT_NE(shown.find("########################]"), std::string::npos) << shown;
    // Every line the terminal keeps fits its width.
    std::string line;
    // Splits at both "\r" and "\n", so each redraw is measured by itself and not as one long line.
    for (char ch : shown) {
        if (ch == '\r' || ch == '\n') {
            // At most 102 bytes pass: 3 for the erase sequence and 99 for the text, which leaves
            // the last of the 100 columns free.
            EXPECT_LT(line.size(), 100u + 3) << line;  // the erase sequence's three bytes
            line.clear();
        } else {
            line += ch;
        }
    }
    EXPECT_TRUE(fs::exists(out));
}


// A range past the clip's end renders to the end and says so, with the
// clip's length, unless quiet.
TEST_F(Render, FramesPastTheEndRenderToTheEndAndWarn) {
    const std::string clip = (*media / "short.mp4").string();  // 6 frames
    const RunResult r = run_render({clip, "-o", "tail.mp4", "--frames", "2:1000"}, dir.path());
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.err.find("short.mp4: warning: --frames 2:1000 goes past the end of the clip, "
                         "which has 6 frames; rendered 2:6\n"),
              std::string::npos)
        << r.err;
    // Frames 2, 3, 4 and 5 are left of the six, as the end of the shortened range 2:6 is
    // exclusive.
    EXPECT_EQ(probe_video(dir / "tail.mp4").video->frames, 4);

    const RunResult quiet =
        run_render({clip, "-o", "quiet.mp4", "--frames", "2:1000", "-q"}, dir.path());
    ASSERT_EQ(quiet.exit_code, 0) << quiet.err;
    EXPECT_EQ(quiet.err, "");
    EXPECT_EQ(probe_video(dir / "quiet.mp4").video->frames, 4);

    // A range within the clip says nothing of the sort.
    const RunResult within = run_render({clip, "-o", "within.mp4", "--frames", "0:6"}, dir.path());
    ASSERT_EQ(within.exit_code, 0) << within.err;
    EXPECT_EQ(within.err.find("warning"), std::string::npos) << within.err;
    // Nothing but the finished files.
    EXPECT_EQ(folder_entries(dir.path()),
              (std::vector<std::string>{"quiet.mp4", "tail.mp4", "within.mp4"}));
}

// --threads N bounds every encoder run as well: its codec (and the decoding
// of what it reads) by -threads N, its filters by -filter_threads N; without
// --threads the encoder chooses. Seen through a stand-in that logs its
// arguments and runs the real encoder.
TEST_F(Render, ThreadsBoundTheEncoder) {
    const fs::path bin = dir / "bin";
    fs::create_directories(bin);
    const fs::path log = dir / "ffmpeg.log";
    // The real encoder by its path, since the stand-in takes its name.
    std::string real = run({"sh", "-c", "command -v " + ffmpeg_program()}).out;
    while (!real.empty() && real.back() == '\n') real.pop_back();
    ASSERT_FALSE(real.empty());
    // "$*" joins the arguments into one log line per run, while "$@" hands them on unchanged. exec
    // replaces the shell, so input, output and exit status are the real encoder's; its full path
    // keeps the script from finding itself.
    write_file(bin / "ffmpeg", "#!/bin/sh\nprintf '%s\\n' \"$*\" >>'" + log.string() + "'\nexec '" +
                                   real + "' \"$@\"\n");
    fs::permissions(bin / "ffmpeg", fs::perms(0755));
    const SpawnOptions options{.env = {{"PATH", bin.string() + ":" + std::getenv("PATH")}}};
    const std::string clip = (*media / "tone.mp4").string();
    for (const char* name : {"out.mp4", "out.webm", "out.mov", "out.gif"}) {
        SCOPED_TRACE(name);
        // The script appends to the log, so it is removed first to keep each format's checks to
        // its own runs. On the first round there is no file, which fs::remove accepts.
        fs::remove(log);
        const RunResult r =
            run_render({clip, "-o", name, "--threads", "2", "-q"}, dir.path(), options);
        ASSERT_EQ(r.exit_code, 0) << r.err;
        const std::vector<std::string> runs = lines_of(read_file(log));
        ASSERT_FALSE(runs.empty());
        // Every logged run is checked, so a format that takes more than one encoder run must bound
        // each of them.
        for (const std::string& run : runs) {
            // The space after the number keeps 2 from matching 20 or 24.
            EXPECT_NE(run.find("-filter_threads 2 "), std::string::npos) << run;
            // The codec option stands before the output, the last argument.
            const auto output = run.rfind(' ');
            // rfind looks back from the space before the last argument. "-filter_threads 2" cannot
            // match by mistake, because its "threads" follows an underscore and not a hyphen.
            EXPECT_NE(run.rfind("-threads 2 ", output), std::string::npos) << run;
            EXPECT_EQ(run.find("-threads 2 -filter_threads"), std::string::npos) << run;
        }
        EXPECT_EQ(folder_entries(dir.path()), (std::vector<std::string>{"bin", "ffmpeg.log", name}));
        // The listing above allows a single output, so each one is removed before the next format
        // is rendered.
        fs::remove(dir / name);
    }
    fs::remove(log);
    const RunResult free = run_render({clip, "-o", "free.mp4", "-q"}, dir.path(), options);
    ASSERT_EQ(free.exit_code, 0) << free.err;
    // The bare word covers both -threads and -filter_threads. Paths are logged as well, so no file
    // or folder used here may have "threads" in its name.
    for (const std::string& run : lines_of(read_file(log)))
        EXPECT_EQ(run.find("threads"), std::string::npos) << run;
}

}  // namespace
}  // namespace qm::test

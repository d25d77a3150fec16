// SIGINT and SIGTERM stop quivermark-render: its encoder ends, nothing of the
// unfinished render stays, and the status tells which signal it was.
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/cli/cli_support.h"
#include "tests/support/media.h"
#include "tests/support/process.h"

namespace qm::test {
namespace {
namespace fs = std::filesystem;

// The children of a process, from every one of its threads.
std::vector<pid_t> children_of(pid_t pid) {
    // Linux lists children by the thread that started them, in task/<thread>/children, so looking
    // at the main thread alone could miss an encoder started by another one. For a process that
    // has already gone, the error code leaves the list empty where the other form of the iterator
    // would throw.
    std::vector<pid_t> children;
    std::error_code ec;
    for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
        std::ifstream in(task.path() / "children");
        for (pid_t child = 0; in >> child;) children.push_back(child);
    }
    return children;
}

// The working folder of a running render in `folder`, once its encoder has
// started writing; empty while there is none.
fs::path encoding_work_folder(const fs::path& folder) {
    // The error code matters for a batch, whose out/ folder may not exist yet when the test first
    // looks. That counts as not started, and the caller simply tries again.
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(folder, ec)) {
        if (entry.path().filename().string().rfind(".quivermark-render-", 0) != 0) continue;
        for (const auto& file : fs::directory_iterator(entry.path(), ec))
            if (file.path().filename().string().find("_video") != std::string::npos)
                return entry.path();
    }
    return {};
}

TEST(Stop, ASignalEndsTheRenderItsEncoderAndItsFiles) {
    TempDir media;
    // Long enough that the render is surely still running when it is stopped.
    make_clip(media / "long.mp4",
              {.width = 640, .height = 360, .frames = 900, .pattern = "testsrc2"});

    struct Case {
        const char* what;
        int signal;
        // The shell convention of 128 plus the signal number: SIGINT is 2 and gives 130, SIGTERM
        // is 15 and gives 143.
        int status;
        bool batch;
    };
    const Case cases[] = {
        {"SIGINT", SIGINT, 130, false},
        {"SIGTERM", SIGTERM, 143, false},
        {"SIGTERM in a batch: the next input is not started", SIGTERM, 143, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        std::vector<std::string> argv = {render_program(), (media / "long.mp4").string()};
        if (c.batch) argv.push_back((media / "long.mp4").string());
        argv.insert(argv.end(), {"-o", c.batch ? "out/" : "out.mp4", "--threads", "1"});
        SpawnOptions options;
        options.cwd = dir.path();
        // The text goes into the media folder because dir must be completely empty at the end of a
        // single render.
        options.stderr_file = media / "stderr.txt";
        const pid_t pid = spawn(argv, options);

        const fs::path output_folder = c.batch ? dir / "out" : dir.path();
        fs::path work;
        std::vector<pid_t> encoders;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
        // Both signs are needed before the signal is sent: a video file in the working folder and
        // a live child. Otherwise the program could be stopped before there was anything to clean
        // up, and the checks below would prove nothing.
        while (work.empty() || encoders.empty()) {
            ASSERT_LT(std::chrono::steady_clock::now(), deadline)
                << "the render never started encoding";
            // With a timeout of zero this only asks whether the program has ended. If it has, the
            // test fails at once with its messages instead of polling until the deadline.
            ASSERT_FALSE(wait_exit(pid, std::chrono::milliseconds(0)))
                << read_file(media / "stderr.txt");
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            work = encoding_work_folder(output_folder);
            encoders = children_of(pid);
        }

        const auto sent = std::chrono::steady_clock::now();
        ASSERT_EQ(::kill(pid, c.signal), 0);
        const std::optional<int> status = wait_exit(pid, std::chrono::seconds(30));
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - sent).count();
        ASSERT_TRUE(status);
        EXPECT_EQ(*status, c.status) << read_file(media / "stderr.txt");
        std::cout << "[ info ] " << c.what << ": ended " << seconds << " s after the signal\n";

        // An entry in /proc lasts until an ended process has been waited for, so its absence shows
        // that the encoder was ended and also collected.
        for (pid_t encoder : encoders) EXPECT_FALSE(fs::exists("/proc/" + std::to_string(encoder)));
        // In a batch the output folder itself may remain, so its content is checked. A single
        // render must leave nothing in the working folder.
        if (c.batch) {
            EXPECT_TRUE(folder_entries(dir / "out").empty());
        } else {
            EXPECT_TRUE(folder_entries(dir.path()).empty());
        }
        const std::vector<std::string> lines = lines_of(read_file(media / "stderr.txt"));
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.back(), "quivermark-render: stopped; the unfinished render was removed");
        if (c.batch) {
            // The second input would be announced with the tag [2/2], so the tag must not appear
            // on any line.
            for (const std::string& line : lines)
                EXPECT_EQ(line.find("[2/2]"), std::string::npos) << line;
        }
    }
}

}  // namespace
}  // namespace qm::test

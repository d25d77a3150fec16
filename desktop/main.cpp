// The quivermark desktop program.
#include <cstdio>
#include <cstring>

#include "desktop/desktop_app.h"
#include "system/process_control.h"

#ifndef QM_VERSION
#define QM_VERSION "0"
#endif

namespace {

constexpr const char* USAGE = "Usage: quivermark [--help] [--version]";

constexpr const char* HELP = R"(
Gives video clips and animated GIFs the line boil look of hand-drawn animation,
in a window: the Quivermark service on a free loopback port (5050 to 5099) and
its page in a native window.

Options:
  -h, --help  Print this help and exit
  --version   Print the version and exit
)";

}  // namespace

// The window's threads, the server's and the render jobs' may still run when
// the window has closed; the process ends without destructors beneath them.
// Help and the version are answered before anything needs a display.
int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
#if defined(__APPLE__)
        // Older macOS hands an application bundle its process serial number.
        if (std::strncmp(argv[i], "-psn_", 5) == 0) continue;
#endif
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            std::printf("%s%s", USAGE, HELP);
            return 0;
        }
        if (std::strcmp(argv[i], "--version") == 0) {
            std::printf("quivermark %s\n", QM_VERSION);
            return 0;
        }
        std::fprintf(stderr, "quivermark: %s %s\n%s\n",
                     argv[i][0] == '-' ? "unknown option" : "unexpected argument", argv[i], USAGE);
        return 2;
    }
    qm::ignore_broken_pipes();
    qm::end_process(qm::desktop::run_desktop_app());
}

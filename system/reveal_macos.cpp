// Revealing a file on macOS: Finder selects it (open -R).
#include <chrono>

#include "system/child_process.h"
#include "system/platform.h"

namespace qm::platform {
namespace fs = std::filesystem;

void reveal_file(const fs::path& path) {
    std::error_code ec;
    fs::path absolute = fs::absolute(path, ec);
    if (ec) absolute = path;
    try {
        ChildCommand command{"open", {"-R", absolute.string()}, true, ChildOutput::Inherit};
        wait_child_for(start_child(command), std::chrono::seconds(10));
    } catch (const std::exception&) {
        // Not runnable: nothing is shown.
    }
}

}  // namespace qm::platform

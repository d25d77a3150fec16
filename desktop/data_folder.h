// The per-user data folder of the desktop program.
#pragma once

#include <filesystem>

namespace qm::desktop {

// On Linux the XDG data folder ($XDG_DATA_HOME when it is an absolute path,
// else ~/.local/share) followed by "Quivermark"; on macOS
// "~/Library/Application Support/Quivermark" (wxStandardPaths). Not created
// here.
std::filesystem::path user_data_dir();

}  // namespace qm::desktop

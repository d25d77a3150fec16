// The platform layer: what differs between macOS and Linux outside the
// window itself (the per-user folders and showing a file to the user).
#pragma once

#include <filesystem>

namespace qm::platform {

// The user's home folder.
std::filesystem::path home_dir();

// The user's Downloads folder (not created here).
std::filesystem::path downloads_dir();

// The per-user data folder of the application: on macOS
// "~/Library/Application Support/Quivermark", on Linux the XDG data folder
// ($XDG_DATA_HOME, else ~/.local/share) followed by "Quivermark".
std::filesystem::path data_dir();

// Shows the file in the system's file manager, and waits for the request to
// be handed over. On macOS: open -R path. On Linux: the file manager's
// ShowItems call over D-Bus, else the containing folder through xdg-open.
// Failures are not reported.
void reveal_file(const std::filesystem::path& path);

}  // namespace qm::platform

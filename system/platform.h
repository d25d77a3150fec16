// Platform facilities outside the window: the user's folders, the running
// program's folder and the install prefix it belongs to, and showing a file
// in the system's file manager. The folders are one source for every system;
// revealing a file is one small function per system (reveal_<system>.cpp).
#pragma once

#include <filesystem>
#include <optional>

namespace qm::platform {

// The user's home folder.
std::filesystem::path home_dir();

// The user's Downloads folder (not created here).
std::filesystem::path downloads_dir();

// The per-user data folder of the application: on macOS
// "~/Library/Application Support/Quivermark", elsewhere the XDG data folder
// ($XDG_DATA_HOME, else ~/.local/share) followed by "Quivermark".
std::filesystem::path data_dir();

// The directory holding the running program.
std::filesystem::path executable_dir();

// The application's installed shared files, <prefix>/share/quivermark, when
// the running program is installed: the prefix is the parent of the
// program's folder (/usr for /usr/bin/quivermark-server) when that parent
// holds share/quivermark. Nothing when the program runs from anywhere else,
// such as the build tree.
std::optional<std::filesystem::path> installed_share_dir();

// Shows the file in the system's file manager and waits until the request
// has been handed over. macOS: open -R path. Linux: the file manager's
// ShowItems call over D-Bus, else the containing folder through xdg-open.
// Windows: explorer /select,path. Failures are not reported.
void reveal_file(const std::filesystem::path& path);

}  // namespace qm::platform

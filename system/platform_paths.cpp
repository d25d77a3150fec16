/*
 * Derives the user's folders and the install location from the environment, the password database
 * and the running program's path. The home folder underlies the other user folders, and the shared
 * files are looked for relative to the executable; no folder is created.
 */
#include "system/platform.h"

#include <pwd.h>
#include <unistd.h>

#if defined(__APPLE__)
#include <mach-o/dyld.h>
#endif

#include <cstdlib>
#include <system_error>

namespace qm::platform {
namespace fs = std::filesystem;

fs::path home_dir() {
    // An empty HOME counts as unset.
    if (const char* home = std::getenv("HOME"); home && *home) return home;
    if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) return pw->pw_dir;
    return "/";
}

fs::path downloads_dir() { return home_dir() / "Downloads"; }

fs::path data_dir() {
#if defined(__APPLE__)
    return home_dir() / "Library" / "Application Support" / "Quivermark";
#else
    const char* xdg = std::getenv("XDG_DATA_HOME");
    // A relative value is ignored, since its meaning would change with the working directory.
    if (xdg && *xdg && fs::path(xdg).is_absolute()) return fs::path(xdg) / "Quivermark";
    return home_dir() / ".local" / "share" / "Quivermark";
#endif
}

fs::path executable_dir() {
    std::error_code ec;
#if defined(__linux__)
    // The kernel's link gives the real program file, so starting it through a symbolic link still
    // leads to its own folder.
    auto exe = fs::read_symlink("/proc/self/exe", ec);
    if (!ec) return exe.parent_path();
#elif defined(__APPLE__)
    char buffer[4096];
    uint32_t size = sizeof buffer;
    if (_NSGetExecutablePath(buffer, &size) == 0) {
        auto exe = fs::weakly_canonical(buffer, ec);
        if (!ec) return exe.parent_path();
    }
#endif
    // The fallback when the program's path cannot be determined.
    return fs::current_path(ec);
}

std::optional<fs::path> installed_share_dir() {
    const fs::path share = executable_dir().parent_path() / "share" / "quivermark";
    std::error_code ec;
    if (fs::is_directory(share, ec)) return share;
    return std::nullopt;
}

}  // namespace qm::platform

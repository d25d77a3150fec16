/*
 * Works out per-user folders from environment variables, with the password database and then "/"
 * as fallbacks for the home folder; nothing here creates a folder.
 */
#include "desktop/platform.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

namespace qm::platform {
namespace fs = std::filesystem;

fs::path home_dir() {
    if (const char* home = std::getenv("HOME"); home && *home) return home;
    if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) return pw->pw_dir;
    return "/";
}

fs::path downloads_dir() { return home_dir() / "Downloads"; }

fs::path data_dir() {
    const char* xdg = std::getenv("XDG_DATA_HOME");
    // A relative value counts as unset, so XDG_DATA_HOME=data still gives
    // ~/.local/share/Quivermark, not a folder that depends on the working directory.
    if (xdg && *xdg && fs::path(xdg).is_absolute()) return fs::path(xdg) / "Quivermark";
    return home_dir() / ".local" / "share" / "Quivermark";
}

void reveal_file(const fs::path&) {}

}  // namespace qm::platform

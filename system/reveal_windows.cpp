// Revealing a file on Windows: Explorer opens its folder with the file
// selected (explorer /select,<path>).
#include <windows.h>
#include <shellapi.h>

#include <string>

#include "system/platform.h"

namespace qm::platform {
namespace fs = std::filesystem;

void reveal_file(const fs::path& path) {
    std::error_code ec;
    fs::path absolute = fs::absolute(path, ec);
    if (ec) absolute = path;
    const std::wstring arguments = L"/select,\"" + absolute.wstring() + L"\"";
    ShellExecuteW(nullptr, L"open", L"explorer.exe", arguments.c_str(), nullptr, SW_SHOWNORMAL);
}

}  // namespace qm::platform

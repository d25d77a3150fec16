// A private X server (Xvfb) for the desktop tests, and the few X requests the
// tests make of it: finding a top-level window by title, its size, asking it
// to close as a window manager would, and a screenshot.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace qm::test {

// The display name (":N") of an Xvfb server started for this test program on
// first use, 1600 x 1200 x 24, and stopped when the program ends. Throws when
// no server can be started.
std::string x_display();

// Windows on screen whose title (WM_NAME) is exactly title.
std::vector<unsigned long> find_windows(const std::string& display, const std::string& title);

// Waits until a window of that title exists; its id, or nothing.
std::optional<unsigned long> wait_for_window(const std::string& display, const std::string& title,
                                             std::chrono::milliseconds timeout);

struct WindowSize {
    int width = 0;
    int height = 0;
};
std::optional<WindowSize> window_size(const std::string& display, unsigned long window);

// Sends WM_DELETE_WINDOW, which is how a window manager closes a window.
bool close_window(const std::string& display, unsigned long window);

// Writes a PNG of the whole screen; false when it could not be taken.
bool screenshot(const std::string& display, const std::filesystem::path& png);

// Runs xdotool on the display with the given arguments; its exit status.
int xdotool(const std::string& display, const std::vector<std::string>& args);

}  // namespace qm::test

// The window facility inside this test program: a window's title, size and
// list entry, scripts from another thread, and closing it: the close hook
// runs while the window is still listed, the loop returns, and requests
// fail at once afterwards.
#include "desktop/native_window.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "tests/desktop/x_display.h"

namespace qm::desktop {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

TEST(NativeWindow, ClosingTheLastWindowRunsItsHookAndEndsTheLoop) {
    const std::string display = test::x_display();
    ::setenv("DISPLAY", display.c_str(), 1);
    const std::string title = "Window facility test";

    std::atomic<int> hook_calls = 0;
    std::atomic<bool> listed_in_hook = false;
    WindowOptions options{title, "about:blank", 420, 300, false, nullptr, [&] {
                              ++hook_calls;
                              listed_in_hook = windows().size() == 1;
                          }};
    std::shared_ptr<Window> window = create_window(options);
    ASSERT_EQ(windows().size(), 1u);
    EXPECT_EQ(windows().front(), window);
    EXPECT_EQ(window->title(), title);
    EXPECT_THROW(window->run_script("return 1;"), WindowError);  // not on the main thread

    std::optional<test::WindowSize> size;
    json answer;
    bool closed = false;
    std::thread driver([&] {
        auto id = test::wait_for_window(display, title, 60s);
        if (!id) return;
        size = test::window_size(display, *id);
        try {
            answer = window->run_script("return await Promise.resolve([6 * 7, 'x']);");
        } catch (const std::exception& e) {
            answer = std::string("failed: ") + e.what();
        }
        closed = test::close_window(display, *id);
    });
    start(false);  // returns once the window has closed
    driver.join();

    ASSERT_TRUE(closed) << "the window did not appear";
    ASSERT_TRUE(size);
    EXPECT_EQ(size->width, 420);
    EXPECT_EQ(size->height, 300);
    EXPECT_EQ(answer, json({42, "x"}));
    EXPECT_EQ(hook_calls, 1);
    EXPECT_TRUE(listed_in_hook);
    EXPECT_TRUE(windows().empty());

    // The closed window answers at once, from any thread.
    std::thread late([&] {
        EXPECT_THROW(window->run_script("return 1;"), WindowError);
        EXPECT_THROW(window->save_dialog("/", "x.mp4", {}), WindowError);
        EXPECT_THROW(window->open_dialog("/", {"Clips (*.mp4)"}), WindowError);
        window->load_url("about:blank");  // nothing happens
    });
    late.join();
}

}  // namespace
}  // namespace qm::desktop

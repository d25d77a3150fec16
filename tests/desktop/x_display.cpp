/*
 * Runs one Xvfb server for the whole test program and talks to it through short-lived Xlib
 * connections and command-line tools. The first call to x_display starts the server and records it
 * in a global guarded by a mutex, later calls return the recorded name, and a gtest environment
 * stops the server after the last test. The query functions each open their own connection from
 * the display name and close it on return, so no Xlib handle outlives a call and window ids are
 * passed around as plain numbers.
 */
#include "tests/desktop/x_display.h"

#include <gtest/gtest.h>
#include <sys/types.h>

#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include "tests/support/process.h"

namespace qm::test {
namespace fs = std::filesystem;
namespace {

struct DisplayCloser {
    void operator()(Display* d) const {
        if (d) XCloseDisplay(d);
    }
};
using Connection = std::unique_ptr<Display, DisplayCloser>;

// Windows come and go while the tests look at them; an X error about a window
// that has just gone must not end the test program.
int ignore_x_error(Display*, XErrorEvent*) { return 0; }

// The static makes the handler go in once, before the first XOpenDisplay of the program. The
// result holds null when the display cannot be opened, so callers test it before use.
Connection connect(const std::string& display) {
    static const auto previous = XSetErrorHandler(ignore_x_error);
    (void)previous;
    return Connection(XOpenDisplay(display.c_str()));
}

// The Xvfb server of this program; stopped by a test environment at the end.
struct XServer {
    // A value above 0 means a server is running; -1 is the state before the first start and after
    // TearDown.
    pid_t pid = -1;
    std::string display;
};
XServer server;
std::mutex server_mutex;

class XServerEnvironment : public ::testing::Environment {
public:
    void TearDown() override {
        std::lock_guard lock(server_mutex);
        if (server.pid > 0) stop(server.pid);
        server.pid = -1;
    }
};
// Registration happens during static initialisation, ahead of RUN_ALL_TESTS, and gtest takes
// ownership of the object, so nothing here deletes it.
[[maybe_unused]] const auto* environment = ::testing::AddGlobalTestEnvironment(new XServerEnvironment);

// Visits the descendants of parent depth first, each window before its own children, but not
// parent itself. If a window has vanished, XQueryTree returns 0 and only that subtree is skipped.
void each_window(Display* d, Window parent, const std::function<void(Window)>& visit) {
    Window root_return, parent_return;
    Window* children = nullptr;
    unsigned int count = 0;
    if (!XQueryTree(d, parent, &root_return, &parent_return, &children, &count)) return;
    for (unsigned int i = 0; i < count; ++i) {
        visit(children[i]);
        each_window(d, children[i], visit);
    }
    if (children) XFree(children);
}

}  // namespace

// The lock is held during the whole start, so a second caller waits and then gets the same server
// instead of starting another.
std::string x_display() {
    std::lock_guard lock(server_mutex);
    if (server.pid > 0) return server.display;
    for (int n = 91; n < 160; ++n) {
        const std::string name = ":" + std::to_string(n);
        // A socket or a lock file means the number is taken or was left behind, so it is passed
        // over, for example from :91 to :92.
        if (fs::exists("/tmp/.X11-unix/X" + std::to_string(n)) ||
            fs::exists("/tmp/.X" + std::to_string(n) + "-lock"))
            continue;
        pid_t pid = spawn({"Xvfb", name, "-screen", "0", "1600x1200x24", "-nolisten", "tcp"});
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
        bool ready = false;
        while (std::chrono::steady_clock::now() < deadline) {
            // A zero timeout makes this a poll: an Xvfb that has already exited ends the wait at
            // once instead of using up the 15 seconds.
            if (wait_exit(pid, std::chrono::milliseconds(0))) break;  // display taken meanwhile
            // The temporary connection is closed right away; opening it is the proof that the
            // server accepts clients.
            if (connect(name)) {
                ready = true;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        if (ready) {
            server = {pid, name};
            return name;
        }
        stop(pid);
    }
    throw std::runtime_error("cannot start Xvfb");
}

std::vector<unsigned long> find_windows(const std::string& display, const std::string& title) {
    std::vector<unsigned long> found;
    Connection d = connect(display);
    if (!d) return found;
    each_window(d.get(), DefaultRootWindow(d.get()), [&](Window w) {
        // Only windows on screen: toolkits also name hidden helper windows.
        XWindowAttributes attributes{};
        // IsViewable requires the window and all its ancestors to be mapped, so a mapped child of
        // an unmapped parent is left out.
        if (!XGetWindowAttributes(d.get(), w, &attributes) || attributes.map_state != IsViewable)
            return;
        char* name = nullptr;
        if (XFetchName(d.get(), w, &name) && name) {
            if (title == name) found.push_back(w);
            XFree(name);
        }
    });
    return found;
}

std::optional<unsigned long> wait_for_window(const std::string& display, const std::string& title,
                                             std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // The search comes before the clock is checked, so even a zero timeout looks once.
    do {
        auto found = find_windows(display, title);
        if (!found.empty()) return found.front();
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    } while (std::chrono::steady_clock::now() < deadline);
    return std::nullopt;
}

std::optional<WindowSize> window_size(const std::string& display, unsigned long window) {
    Connection d = connect(display);
    XWindowAttributes attributes{};
    if (!d || !XGetWindowAttributes(d.get(), window, &attributes)) return std::nullopt;
    return WindowSize{attributes.width, attributes.height};
}

bool close_window(const std::string& display, unsigned long window) {
    Connection d = connect(display);
    if (!d) return false;
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom(d.get(), "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(XInternAtom(d.get(), "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    // True says only that the event was sent. The client may still take its time or refuse to
    // close, so callers have to wait for the window to go.
    const bool sent = XSendEvent(d.get(), window, False, NoEventMask, &event) != 0;
    XSync(d.get(), False);
    return sent;
}

bool screenshot(const std::string& display, const fs::path& png) {
    fs::create_directories(png.parent_path());
    RunResult r = run({"import", "-display", display, "-window", "root", png.string()}, {},
                      std::chrono::seconds(60));
    return r.exit_code == 0 && fs::exists(png);
}

int xdotool(const std::string& display, const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"xdotool"};
    argv.insert(argv.end(), args.begin(), args.end());
    SpawnOptions options;
    options.env["DISPLAY"] = display;
    return run(argv, options, std::chrono::seconds(60)).exit_code;
}

}  // namespace qm::test

// The desktop launcher: gives the service a per-user data folder, serves it on
// a free loopback port from a background thread, waits until it accepts
// connections, and shows its page in one native window whose script bridge
// is an Api object. Closing the window ends the process.
#include "desktop/desktop_app.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>
#include <thread>

#include "desktop/api.h"
#include "desktop/data_folder.h"
#include "desktop/platform.h"
#include "service/app.h"
#include "service/state.h"

namespace qm::desktop {
namespace fs = std::filesystem;
namespace {

constexpr const char* HOST = "127.0.0.1";
constexpr int PORT_COUNT = 50;

sockaddr_in loopback(int port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, HOST, &address.sin_addr);
    return address;
}

// One connection attempt that gives up after the time-out.
bool try_connect(int port, std::chrono::milliseconds timeout) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    const sockaddr_in address = loopback(port);
    bool connected = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    if (!connected && errno == EINPROGRESS) {
        pollfd waiting{fd, POLLOUT, 0};
        int ready;
        do {
            ready = ::poll(&waiting, 1, static_cast<int>(timeout.count()));
        } while (ready < 0 && errno == EINTR);
        int error = 0;
        socklen_t length = sizeof error;
        connected = ready == 1 && ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 &&
                    error == 0;
    }
    ::close(fd);
    return connected;
}

}  // namespace

int find_free_port(int start) {
    for (int port = start; port < start + PORT_COUNT; ++port) {
        if (port <= 0 || port > 65535) continue;
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) continue;
        // No SO_REUSEADDR: a port that anything holds must count as taken.
        const sockaddr_in address = loopback(port);
        const bool bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
        ::close(fd);
        if (bound) return port;
    }
    throw NoFreePort();
}

void run_server(int port) {
    if (bind_service(HOST, port) < 0) {
        std::cerr << "Cannot listen on " << HOST << ":" << port << std::endl;
        return;
    }
    serve_bound();
}

bool wait_for_server(int port, double timeout) {
    using clock = std::chrono::steady_clock;
    const auto deadline =
        clock::now() + std::chrono::duration_cast<clock::duration>(std::chrono::duration<double>(timeout));
    while (clock::now() < deadline) {
        if (try_connect(port, std::chrono::milliseconds(500))) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
}

int run_desktop_app(const WindowHook& on_window) {
    // The user's character set and message language for the window's own
    // texts, chosen now while this is the only thread. Everything else stays
    // in the "C" locale, as in the standalone service: number formats must
    // not change under the request threads.
    std::setlocale(LC_CTYPE, "");
    std::setlocale(LC_MESSAGES, "");

    // 1. The data folders.
    const fs::path DATA_DIR = user_data_dir();
    try {
        fs::create_directories(DATA_DIR / "uploads");
        fs::create_directories(DATA_DIR / "outputs");
    } catch (const fs::filesystem_error& e) {
        std::cerr << "Cannot create the data folders: " << e.what() << std::endl;
        return 1;
    }

    // 2. The service with its own defaults.
    try {
        init_service();
    } catch (const std::exception& e) {
        std::cerr << "Cannot initialise the service: " << e.what() << std::endl;
        return 1;
    }

    // 3. Its folders and the desktop flag, before anything is served.
    UPLOAD_FOLDER = DATA_DIR / "uploads";
    OUTPUT_FOLDER = DATA_DIR / "outputs";
    DESKTOP_MODE = true;

    // 4. The preferences file.
    PREFS_PATH = DATA_DIR / "prefs.json";

    // 5. The port.
    int port;
    try {
        port = find_free_port(5050);
    } catch (const NoFreePort& e) {
        std::cerr << e.what() << std::endl;
        return 1;
    }

    // 6. The server thread; it never keeps the process alive.
    std::thread(run_server, port).detach();

    // 7. Wait until it accepts connections.
    if (!wait_for_server(port)) {
        std::cerr << "Server failed to start" << std::endl;
        return 1;
    }

    // 8. The window on the service's page, with the bridge.
    std::shared_ptr<Window> window;
    try {
        window = create_window({"Quivermark", "http://127.0.0.1:" + std::to_string(port), 1500, 1000,
                                true, std::make_shared<Api>()});
    } catch (const WindowError& e) {
        std::cerr << e.what() << std::endl;
        return 1;
    }
    if (on_window) on_window(port, window);
    window.reset();

    // 9. The window loop, until the window is closed.
    start(true);
    return 0;
}

void end_process(int status) {
    // The server thread, its request threads and any render jobs are still
    // running and are meant to end where they stand. A normal exit would run
    // static destructors (the registries, the HTTP server, library state)
    // underneath those threads, so the process ends without them, once the
    // standard streams are flushed.
    std::cout.flush();
    std::cerr.flush();
    std::fflush(nullptr);
    std::_Exit(status);
}

}  // namespace qm::desktop

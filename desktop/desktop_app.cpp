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

#include <algorithm>
#include <cerrno>
#include <iterator>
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
#include "service/app.h"
#include "system/allocator.h"
#include "system/platform.h"

namespace qm::desktop {
namespace fs = std::filesystem;
namespace {

constexpr const char* HOST = "127.0.0.1";
constexpr int PORT_COUNT = 50;

// The ports to which web views refuse to load anything (the "bad ports" of
// the Fetch standard, which WebKit follows): a window on one of them would
// stay blank. 5060 and 5061 (SIP) lie in the launcher's range.
constexpr int REFUSED_PORTS[] = {
    1,    7,    9,    11,   13,   15,   17,   19,   20,   21,   22,   23,   25,   37,
    42,   43,   53,   69,   77,   79,   87,   95,   101,  102,  103,  104,  109,  110,
    111,  113,  115,  117,  119,  123,  135,  137,  139,  143,  161,  179,  389,  427,
    465,  512,  513,  514,  515,  526,  530,  531,  532,  540,  548,  554,  556,  563,
    587,  601,  636,  989,  990,  993,  995,  1719, 1720, 1723, 2049, 3659, 4045, 4190,
    5060, 5061, 6000, 6566, 6665, 6666, 6667, 6668, 6669, 6679, 6697, 10080};

bool refused_by_web_views(int port) {
    return std::find(std::begin(REFUSED_PORTS), std::end(REFUSED_PORTS), port) !=
           std::end(REFUSED_PORTS);
}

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
        if (port <= 0 || port > 65535 || refused_by_web_views(port)) continue;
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

void run_server(Service& service) {
    if (service.bind() < 0) {
        std::cerr << "Cannot listen on " << service.config().host << ":" << service.config().port
                  << std::endl;
        return;
    }
    service.serve();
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
    tune_allocator();

    // The per-user data folder holds the uploads, the renders, their records
    // and the preferences; folders from earlier runs are used as they are.
    const fs::path data_dir = user_data_dir();
    try {
        fs::create_directories(data_dir / "uploads");
        fs::create_directories(data_dir / "outputs");
    } catch (const fs::filesystem_error& e) {
        std::cerr << "Cannot create the data folders: " << e.what() << std::endl;
        return 1;
    }

    // The service is configured completely before it exists, so every
    // request, the page's first /config included, sees the data folders and
    // the desktop flag. Building the configuration locates the encoder and
    // prints its line.
    ServiceConfig config;
    try {
        config = default_service_config();
        config.upload_folder = data_dir / "uploads";
        config.output_folder = data_dir / "outputs";
        config.records_file = data_dir / RECORDS_FILE_NAME;
        config.desktop_mode = true;
        config.host = HOST;
        config.port = find_free_port(5050);
    } catch (const NoFreePort& e) {
        std::cerr << e.what() << std::endl;
        return 1;
    }
    std::unique_ptr<Service> service;
    try {
        service = std::make_unique<Service>(config);
    } catch (const std::exception& e) {
        std::cerr << "Cannot initialise the service: " << e.what() << std::endl;
        return 1;
    }

    // The server runs on a thread that never keeps the process alive; the
    // window opens only once the server accepts connections.
    std::thread(run_server, std::ref(*service)).detach();
    if (!wait_for_server(config.port)) {
        std::cerr << "Server failed to start" << std::endl;
        return 1;
    }

    WindowOptions options;
    options.title = "Quivermark";
    options.url = "http://127.0.0.1:" + std::to_string(config.port);
    options.width = 1500;
    options.height = 1000;
    options.resizable = true;
    options.bridge = std::make_shared<Api>(service->state(), data_dir / "prefs.json");
    // Closing the window cancels the running renders and waits for them:
    // no encoder outlives the program and no partial file is left.
    options.on_close = [shared = service.get()] { shared->shutdown(); };
    std::shared_ptr<Window> window;
    try {
        window = create_window(options);
    } catch (const WindowError& e) {
        std::cerr << e.what() << std::endl;
        return 1;
    }
    if (on_window) on_window(config.port, window);
    window.reset();

    // The window loop runs until the window is closed. The service is never
    // destroyed: request threads may still be answering when the process
    // ends, which the caller does without running destructors.
    start(true);
    service->shutdown();
    (void)service.release();
    return 0;
}

}  // namespace qm::desktop

// The standalone service: every interface, port 5050, unless --host and
// --port say otherwise. SIGINT and SIGTERM stop it: running renders are
// cancelled and their encoders ended first.
#include <getopt.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>

#include "service/app.h"
#include "system/allocator.h"
#include "system/process_control.h"

#ifndef QM_VERSION
#define QM_VERSION "0"
#endif

namespace {

constexpr const char* PROGRAM = "quivermark-server";
constexpr const char* USAGE =
    "Usage: quivermark-server [--host ADDRESS] [--port N] [--help] [--version]";

constexpr const char* HELP = R"(
Serves the Quivermark page, which gives video clips and animated GIFs the line
boil look of hand-drawn animation, to browsers.

Options:
  --host ADDRESS  The address to serve on: 0.0.0.0 (the default) for every
                  interface, 127.0.0.1 for this machine only, or one of its
                  addresses or names
  --port N        The port, 1 to 65535 (default 5050)
  -h, --help      Print this help and exit
  --version       Print the version and exit

Exit status: 0 after a stop by SIGINT or SIGTERM, 1 when the port cannot be
used or the folders cannot be created, 2 for bad arguments.
)";

struct Options {
    std::string host = "0.0.0.0";
    int port = 5050;
};

[[noreturn]] void bad_arguments(const std::string& problem) {
    std::cerr << PROGRAM << ": " << problem << "\n" << USAGE << std::endl;
    std::exit(2);
}

std::optional<int> port_number(const char* text) {
    int port = 0;
    const char* end = text + std::strlen(text);
    auto [at, ec] = std::from_chars(text, end, port);
    if (ec != std::errc() || at != end || *text == '\0' || port < 1 || port > 65535)
        return std::nullopt;
    return port;
}

// Reads the command line; prints help or the version and ends, or ends
// with status 2 on bad arguments.
Options read_options(int argc, char** argv) {
    static const option LONG_OPTIONS[] = {
        {"host", required_argument, nullptr, 'H'},
        {"port", required_argument, nullptr, 'p'},
        {"help", no_argument, nullptr, 'h'},
        {"version", no_argument, nullptr, 'V'},
        {nullptr, 0, nullptr, 0},
    };
    Options options;
    opterr = 0;  // the messages are this program's own
    int c;
    while ((c = getopt_long(argc, argv, ":h", LONG_OPTIONS, nullptr)) != -1) {
        switch (c) {
            case 'H':
                if (*optarg == '\0') bad_arguments("--host needs an address");
                options.host = optarg;
                break;
            case 'p':
                if (const auto port = port_number(optarg)) options.port = *port;
                else bad_arguments(std::string("'") + optarg + "' is not a port (1 to 65535)");
                break;
            case 'h':
                std::cout << USAGE << HELP << std::flush;
                std::exit(0);
            case 'V':
                std::cout << PROGRAM << " " << QM_VERSION << std::endl;
                std::exit(0);
            case ':':
                bad_arguments(std::string(argv[optind - 1]) + " needs a value");
            default:
                bad_arguments(std::string("unknown option ") + argv[optind - 1]);
        }
    }
    if (optind < argc) bad_arguments(std::string("unexpected argument ") + argv[optind]);
    return options;
}

// Why host:port cannot be bound, found by trying it: 0 when it can be now,
// -1 when the host is no address or name this machine knows.
int bind_error(const std::string& host, int port) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE;
    addrinfo* found = nullptr;
    if (getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0)
        return -1;
    int error = EADDRNOTAVAIL;
    for (addrinfo* at = found; at; at = at->ai_next) {
        const int fd = ::socket(at->ai_family, at->ai_socktype | SOCK_CLOEXEC, at->ai_protocol);
        if (fd < 0) continue;
        int yes = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        const bool bound = ::bind(fd, at->ai_addr, at->ai_addrlen) == 0 && ::listen(fd, 1) == 0;
        error = bound ? 0 : errno;
        ::close(fd);
        if (bound || error == EADDRINUSE) break;
    }
    freeaddrinfo(found);
    return error;
}

// The page's address as the banner shows it: on the loopback host name
// when the service serves every interface, else on the host it serves.
std::string page_address(const std::string& host, int port) {
    std::string shown = host;
    if (host == "0.0.0.0" || host == "::") shown = "localhost";
    else if (host.find(':') != std::string::npos) shown = "[" + host + "]";
    return "http://" + shown + ":" + std::to_string(port);
}

}  // namespace

int main(int argc, char** argv) {
    const Options options = read_options(argc, argv);
    qm::block_termination_signals();
    qm::ignore_broken_pipes();
    qm::tune_allocator();
    qm::ServiceConfig config = qm::default_service_config();
    config.host = options.host;
    config.port = options.port;
    qm::Service service(std::move(config));
    for (const auto& folder : {service.config().upload_folder, service.config().output_folder}) {
        std::error_code ec;
        if (!std::filesystem::is_directory(folder, ec)) {
            std::cerr << "Cannot create the folder " << folder.string() << std::endl;
            return 1;
        }
    }

    if (service.bind() < 0) {
        const int error = bind_error(options.host, options.port);
        if (error == EADDRINUSE)
            std::cerr << "Port " << options.port << " is in use" << std::endl;
        else
            std::cerr << "Cannot serve on " << options.host << " port " << options.port << ": "
                      << (error < 0 ? "no such address"
                                    : std::strerror(error ? error : EADDRNOTAVAIL))
                      << std::endl;
        return 1;
    }

    const std::string rule(50, '=');
    std::cout << "\n" << rule << "\nQuivermark\n" << rule << "\n\n"
              << "Open: " << page_address(options.host, options.port) << "\n\n" << std::flush;

    qm::on_termination_signal([&service](int) { service.shutdown(); });
    const bool served = service.serve();
    // After a signal: wait until the jobs are gone, then end without running
    // destructors under request threads that may still be answering.
    service.shutdown();
    qm::end_process(served ? 0 : 1);
}

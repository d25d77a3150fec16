// The standalone program itself: banner, folders beside the program, the
// encoder line, a taken port, and the program installed under a prefix. These
// use port 5050 and skip when another program holds it.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "tests/support/process.h"
#include "tests/support/service.h"
#include "web/page.h"

namespace qm::test {
namespace {
namespace fs = std::filesystem;

// A listening socket on 127.0.0.1:port, or -1 when the port is taken.
int listen_on(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    int yes = 1;  // connections of earlier tests may linger in TIME_WAIT
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 4) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// A port that was free a moment ago (bound to port 0, then released).
int some_free_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t length = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length);
    ::close(fd);
    return ntohs(addr.sin_port);
}

// The local addresses (as /proc/net/tcp writes them, "0100007F" for
// 127.0.0.1) of the IPv4 sockets listening on the port.
std::vector<std::string> listening_addresses(int port) {
    std::ifstream table("/proc/net/tcp");
    std::string line;
    std::getline(table, line);  // the heading
    std::vector<std::string> addresses;
    char wanted[8];
    std::snprintf(wanted, sizeof wanted, "%04X", port);
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state;
        fields >> slot >> local >> remote >> state;
        const auto colon = local.find(':');
        if (state == "0A" && colon != std::string::npos && local.substr(colon + 1) == wanted)
            addresses.push_back(local.substr(0, colon));
    }
    return addresses;
}

bool port_free(int port) {
    int fd = listen_on(port);
    if (fd < 0) return false;
    ::close(fd);
    return true;
}

// The program copied into a fresh folder, with a stand-in encoder in its bin/.
struct Installed {
    TempDir dir;
    fs::path program = dir / "quivermark-server";
    fs::path encoder = dir / "bin" / "ffmpeg";
    Installed() {
        fs::copy_file(server_path(), program);
        fs::create_directories(dir / "bin");
        write_file(encoder, "#!/bin/sh\nexit 0\n");
        fs::permissions(encoder, fs::perms::owner_all);
    }
};

TEST(Standalone, PrintsTheBannerAndServesOnPort5050) {
    if (!port_free(5050)) GTEST_SKIP() << "port 5050 is in use by another program";
    Installed installed;
    SpawnOptions options;
    options.stdout_file = installed.dir / "out.txt";
    options.stderr_file = installed.dir / "err.txt";
    pid_t pid = spawn({installed.program.string()}, options);

    httplib::Client cli("127.0.0.1", 5050);
    std::string config;
    for (int i = 0; i < 100 && config.empty(); ++i) {
        if (auto res = cli.Get("/config")) config = res->body;
        else std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_EQ(config, R"({"desktop":false})");
    // Every interface.
    EXPECT_EQ(listening_addresses(5050), std::vector<std::string>{"00000000"});
    stop(pid);

    const std::string rule(50, '=');
    EXPECT_EQ(read_file(installed.dir / "out.txt"),
              "\n" + rule + "\nQuivermark\n" + rule + "\n\nOpen: http://localhost:5050\n\n");
    EXPECT_EQ(read_file(installed.dir / "err.txt"), "ffmpeg: " + installed.encoder.string() + "\n");
    EXPECT_TRUE(fs::is_directory(installed.dir / "uploads"));
    EXPECT_TRUE(fs::is_directory(installed.dir / "outputs"));
}

// The program in <prefix>/bin beside <prefix>/share/quivermark, as a package
// installs it: the page, its modules and the heading face are the prefix's
// files (a module it lacks is the compiled one), and the folders are in the
// user's data folder, none beside the program.
TEST(Standalone, InstalledUnderAPrefixServesItsFilesAndKeepsFoldersInTheDataFolder) {
    if (!port_free(5050)) GTEST_SKIP() << "port 5050 is in use by another program";
    TempDir prefix;
    const fs::path share = prefix / "share" / "quivermark";
    fs::create_directories(prefix / "bin");
    fs::create_directories(share / "fonts");
    const fs::path program = prefix / "bin" / "quivermark-server";
    fs::copy_file(server_path(), program);
    const std::string page = "<!doctype html>\n<title>The installed page</title>\n";
    const std::string face = "the installed face";
    write_file(share / "index.html", page);
    write_file(share / "fonts" / "EBGaramond12-Bold.otf", face);
    // One module installed; the others are served as compiled.
    const std::string module = "// the installed main module\n";
    fs::create_directories(share / "js");
    write_file(share / "js" / "main.js", module);
    write_file(share / "js" / "extra.js", "// not one of the page's modules\n");

    TempDir home;
    SpawnOptions options;
    options.env = {{"HOME", home.path().string()}, {"XDG_DATA_HOME", (home / "data").string()}};
    pid_t pid = spawn({program.string()}, options);
    httplib::Client cli("127.0.0.1", 5050);
    std::optional<std::string> index;
    for (int i = 0; i < 100 && !index; ++i) {
        if (auto res = cli.Get("/")) index = res->body;
        else std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    auto font = cli.Get("/fonts/EBGaramond12-Bold.otf");
    auto main_module = cli.Get("/js/main.js");
    auto controls_module = cli.Get("/js/controls.js");
    auto extra_module = cli.Get("/js/extra.js");
    stop(pid);

    EXPECT_EQ(index, page);
    ASSERT_TRUE(font);
    EXPECT_EQ(font->body, face);
    ASSERT_TRUE(main_module && controls_module && extra_module);
    EXPECT_EQ(main_module->body, module);
    EXPECT_EQ(controls_module->body, find_page_script("controls.js")->content);
    EXPECT_EQ(extra_module->status, 404);
    EXPECT_TRUE(fs::is_directory(home / "data" / "Quivermark" / "uploads"));
    EXPECT_TRUE(fs::is_directory(home / "data" / "Quivermark" / "outputs"));
    EXPECT_FALSE(fs::exists(prefix / "bin" / "uploads"));
    EXPECT_FALSE(fs::exists(prefix / "bin" / "outputs"));
}

TEST(Standalone, ATakenPortEndsTheProgramWithStatus1) {
    int held = listen_on(5050);
    if (held < 0) GTEST_SKIP() << "port 5050 is in use by another program";
    Installed installed;
    SpawnOptions options;
    options.stderr_file = installed.dir / "err.txt";
    pid_t pid = spawn({installed.program.string()}, options);
    auto code = wait_exit(pid, std::chrono::seconds(20));
    ::close(held);
    if (!code) stop(pid);
    ASSERT_TRUE(code);
    EXPECT_EQ(*code, 1);
    std::string err = read_file(installed.dir / "err.txt");
    // The encoder line, then exactly one line about the port.
    auto first_break = err.find('\n');
    ASSERT_NE(first_break, std::string::npos);
    std::string rest = err.substr(first_break + 1);
    EXPECT_NE(rest.find("5050"), std::string::npos) << err;
    EXPECT_EQ(std::count(rest.begin(), rest.end(), '\n'), 1) << err;
}

// --host and --port: another port, on the loopback interface only, named by
// the banner.
TEST(Standalone, ServesTheHostAndPortItIsGiven) {
    Installed installed;
    const int port = some_free_port();
    SpawnOptions options;
    options.stdout_file = installed.dir / "out.txt";
    options.stderr_file = installed.dir / "err.txt";
    pid_t pid = spawn({installed.program.string(), "--host", "127.0.0.1", "--port",
                       std::to_string(port)},
                      options);
    httplib::Client cli("127.0.0.1", port);
    std::string config;
    for (int i = 0; i < 100 && config.empty(); ++i) {
        if (auto res = cli.Get("/config")) config = res->body;
        else std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    const std::vector<std::string> addresses = listening_addresses(port);
    stop(pid);

    EXPECT_EQ(config, R"({"desktop":false})") << read_file(installed.dir / "err.txt");
    EXPECT_EQ(addresses, std::vector<std::string>{"0100007F"});
    const std::string rule(50, '=');
    EXPECT_EQ(read_file(installed.dir / "out.txt"),
              "\n" + rule + "\nQuivermark\n" + rule + "\n\nOpen: http://127.0.0.1:" +
                  std::to_string(port) + "\n\n");
}

TEST(Standalone, AGivenPortInUseEndsWithStatus1AndSaysSo) {
    int held = -1;
    int port = 0;
    for (int attempt = 0; attempt < 20 && held < 0; ++attempt) {
        port = some_free_port();
        held = listen_on(port);
    }
    ASSERT_GE(held, 0);
    Installed installed;
    const RunResult result = run({installed.program.string(), "--port", std::to_string(port)},
                                 {}, std::chrono::seconds(20));
    ::close(held);
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_TRUE(result.err.ends_with("\nPort " + std::to_string(port) + " is in use\n"))
        << result.err;
    EXPECT_EQ(result.out, "");  // no banner for a service that does not serve
}

// Bad arguments end with the problem, the usage line and status 2 before
// anything starts; --help and --version print and end with status 0.
TEST(Standalone, AnswersHelpVersionAndBadArguments) {
    const std::string usage =
        "Usage: quivermark-server [--host ADDRESS] [--port N] [--help] [--version]\n";
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string err;  // the whole of standard error; with status 0, standard output's start
    };
    const Case cases[] = {
        {{"--bogus"}, 2, "quivermark-server: unknown option --bogus\n" + usage},
        {{"--port"}, 2, "quivermark-server: --port needs a value\n" + usage},
        {{"--port", "http"}, 2, "quivermark-server: 'http' is not a port (1 to 65535)\n" + usage},
        {{"--port", "0"}, 2, "quivermark-server: '0' is not a port (1 to 65535)\n" + usage},
        {{"--port=65536"}, 2, "quivermark-server: '65536' is not a port (1 to 65535)\n" + usage},
        {{"--host", ""}, 2, "quivermark-server: --host needs an address\n" + usage},
        {{"5050"}, 2, "quivermark-server: unexpected argument 5050\n" + usage},
        {{"--help"}, 0, usage},
        {{"--version"}, 0, "quivermark-server "},
    };
    Installed installed;
    for (const Case& c : cases) {
        std::vector<std::string> argv = {installed.program.string()};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        const RunResult result = run(argv, {}, std::chrono::seconds(20));
        const std::string label = c.args.front();
        EXPECT_EQ(result.exit_code, c.status) << label;
        if (c.status == 0) {
            EXPECT_TRUE(result.out.starts_with(c.err)) << label << ": " << result.out;
            EXPECT_EQ(result.err, "") << label;
        } else {
            EXPECT_EQ(result.err, c.err) << label;
            EXPECT_EQ(result.out, "") << label;
        }
    }
    EXPECT_FALSE(fs::exists(installed.dir / "uploads"));
}

}  // namespace
}  // namespace qm::test

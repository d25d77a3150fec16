// Test host of the desktop program: runs the real start-up sequence (service,
// window, bridge, Save dialog) and lets a test drive the window through a
// command pipe.
//
//   qm_desktop_test_host --commands FIFO
//
// Prints "PORT <n>" once the window exists. Each command is one line of JSON
// with an "id"; the answer is one line {"id", "ok", "value" | "error"} on
// standard output. Commands:
//   {"op": "script", "body": B}   runs B as the body of an async function in
//                                 the page and answers its result
//   {"op": "load", "url": U}      loads U in the web view
//   {"op": "locale"}              answers {"numeric", "ctype"}: the program's
//                                 LC_NUMERIC and LC_CTYPE
#include <clocale>
#include <fstream>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "desktop/desktop_app.h"
#include "system/process_control.h"

namespace {

using nlohmann::json;

std::mutex output_mutex;

void answer(const json& reply) {
    std::lock_guard lock(output_mutex);
    std::cout << reply.dump(-1, ' ', false, json::error_handler_t::replace) << std::endl;
}

json run_command(const json& command, const std::shared_ptr<qm::desktop::Window>& window) {
    const std::string op = command.at("op").get<std::string>();
    if (op == "script") return window->run_script(command.at("body").get<std::string>());
    if (op == "load") {
        window->load_url(command.at("url").get<std::string>());
        return nullptr;
    }
    if (op == "locale")
        return {{"numeric", std::setlocale(LC_NUMERIC, nullptr)},
                {"ctype", std::setlocale(LC_CTYPE, nullptr)}};
    throw std::invalid_argument("unknown op " + op);
}

void serve_commands(const std::string& fifo, std::shared_ptr<qm::desktop::Window> window) {
    std::ifstream in(fifo);
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty()) continue;
        json command = json::parse(line, nullptr, false);
        json id = command.is_object() && command.contains("id") ? command["id"] : json();
        // Each command on a thread of its own, so that a script waiting on a
        // dialog does not hold up the next command.
        std::thread([command, id, window] {
            try {
                answer({{"id", id}, {"ok", true}, {"value", run_command(command, window)}});
            } catch (const std::exception& e) {
                answer({{"id", id}, {"ok", false}, {"error", e.what()}});
            }
        }).detach();
    }
}

}  // namespace

int main(int argc, char** argv) {
    std::string fifo;
    for (int i = 1; i + 1 < argc; ++i)
        if (std::string(argv[i]) == "--commands") fifo = argv[++i];
    if (fifo.empty()) {
        std::cerr << "usage: qm_desktop_test_host --commands FIFO" << std::endl;
        return 2;
    }
    const int status = qm::desktop::run_desktop_app(
        [fifo](int port, const std::shared_ptr<qm::desktop::Window>& window) {
            {
                std::lock_guard lock(output_mutex);
                std::cout << "PORT " << port << std::endl;
            }
            std::thread(serve_commands, fifo, window).detach();
        });
    qm::end_process(status);
}

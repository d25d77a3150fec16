// Test host of the service: initialises it exactly as the standalone entry
// does, then points it at the folders and flags a test asks for (as the
// desktop shell does) and serves on loopback. Prints "PORT <n>" once bound.
//
//   qm_test_server --uploads DIR --outputs DIR [--port N] [--desktop]
//                  [--ffmpeg PATH | --no-ffmpeg]
#include <cstdlib>
#include <iostream>
#include <string>

#include "service/app.h"
#include "service/state.h"

int main(int argc, char** argv) {
    qm::init_service();
    int port = 0;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        auto next = [&]() -> std::string {
            if (i + 1 >= argc) {
                std::cerr << "missing value for " << arg << std::endl;
                std::exit(2);
            }
            return argv[++i];
        };
        if (arg == "--port") port = std::stoi(next());
        else if (arg == "--uploads") qm::UPLOAD_FOLDER = next();
        else if (arg == "--outputs") qm::OUTPUT_FOLDER = next();
        else if (arg == "--desktop") qm::DESKTOP_MODE = true;
        else if (arg == "--ffmpeg") qm::FFMPEG_PATH = next();
        else if (arg == "--no-ffmpeg") qm::FFMPEG_PATH.reset();
        else {
            std::cerr << "unknown argument " << arg << std::endl;
            return 2;
        }
    }
    int bound = qm::bind_service("127.0.0.1", port);
    if (bound < 0) {
        std::cerr << "cannot bind port " << port << std::endl;
        return 1;
    }
    std::cout << "PORT " << bound << std::endl;
    return qm::serve_bound() ? 0 : 1;
}

// Test host of the service: builds the standalone configuration, then points
// it at the folders and flags a test asks for (as the desktop program does)
// and serves on loopback. Prints "PORT <n>" once bound. SIGTERM and SIGINT
// stop it as they stop the standalone service.
//
//   qm_test_server --uploads DIR --outputs DIR [--records FILE] [--port N]
//                  [--desktop] [--ffmpeg PATH | --no-ffmpeg] [--no-heading-font]
// Without --records the records are kept in memory only.
#include <cstdlib>
#include <iostream>
#include <string>

#include "service/app.h"
#include "system/allocator.h"
#include "system/process_control.h"

int main(int argc, char** argv) {
    qm::block_termination_signals();
    qm::ignore_broken_pipes();
    qm::tune_allocator();
    qm::ServiceConfig config = qm::default_service_config();
    config.host = "127.0.0.1";
    config.port = 0;
    config.records_file.reset();
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        auto next = [&]() -> std::string {
            if (i + 1 >= argc) {
                std::cerr << "missing value for " << arg << std::endl;
                std::exit(2);
            }
            return argv[++i];
        };
        if (arg == "--port") config.port = std::stoi(next());
        else if (arg == "--uploads") config.upload_folder = next();
        else if (arg == "--outputs") config.output_folder = next();
        else if (arg == "--records") config.records_file = next();
        else if (arg == "--desktop") config.desktop_mode = true;
        else if (arg == "--ffmpeg") config.ffmpeg_path = next();
        else if (arg == "--no-ffmpeg") config.ffmpeg_path.reset();
        else if (arg == "--no-heading-font") config.heading_font.reset();
        else {
            std::cerr << "unknown argument " << arg << std::endl;
            return 2;
        }
    }
    qm::Service service(config);
    int bound = service.bind();
    if (bound < 0) {
        std::cerr << "cannot bind port " << config.port << std::endl;
        return 1;
    }
    std::cout << "PORT " << bound << std::endl;
    qm::on_termination_signal([&service](int) { service.shutdown(); });
    const bool served = service.serve();
    service.shutdown();
    qm::end_process(served ? 0 : 1);
}

// The standalone service: all interfaces, port 5050. SIGINT and SIGTERM stop
// it: running renders are cancelled and their encoders ended first.
#include <filesystem>
#include <iostream>
#include <string>

#include "service/app.h"
#include "system/allocator.h"
#include "system/process_control.h"

int main() {
    qm::block_termination_signals();
    qm::ignore_broken_pipes();
    qm::tune_allocator();
    qm::Service service(qm::default_service_config());
    for (const auto& folder : {service.config().upload_folder, service.config().output_folder}) {
        std::error_code ec;
        if (!std::filesystem::is_directory(folder, ec)) {
            std::cerr << "Cannot create the folder " << folder.string() << std::endl;
            return 1;
        }
    }

    const std::string rule(50, '=');
    std::cout << "\n" << rule << "\nQuivermark\n" << rule << "\n\n"
              << "Open: http://localhost:5050\n\n" << std::flush;

    if (service.bind() < 0) {
        std::cerr << "Cannot serve on port 5050: the port is already in use or not available."
                  << std::endl;
        return 1;
    }
    qm::on_termination_signal([&service](int) { service.shutdown(); });
    const bool served = service.serve();
    // After a signal: wait until the jobs are gone, then end without running
    // destructors under request threads that may still be answering.
    service.shutdown();
    qm::end_process(served ? 0 : 1);
}

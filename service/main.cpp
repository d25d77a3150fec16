// The standalone service: all interfaces, port 5050.
#include <filesystem>
#include <iostream>
#include <string>

#include "service/app.h"
#include "system/allocator.h"

int main() {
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
    return service.serve() ? 0 : 1;
}

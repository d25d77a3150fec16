// The standalone service: all interfaces, port 5050.
#include <filesystem>
#include <iostream>
#include <string>

#include "service/app.h"
#include "service/state.h"

int main() {
    qm::init_service();
    for (const auto& folder : {qm::UPLOAD_FOLDER, qm::OUTPUT_FOLDER}) {
        std::error_code ec;
        if (!std::filesystem::is_directory(folder, ec)) {
            std::cerr << "Cannot create the folder " << folder.string() << std::endl;
            return 1;
        }
    }

    const std::string rule(50, '=');
    std::cout << "\n" << rule << "\nQuivermark\n" << rule << "\n\n"
              << "Open: http://localhost:5050\n\n" << std::flush;

    if (qm::bind_service("0.0.0.0", 5050) < 0) {
        std::cerr << "Cannot serve on port 5050: the port is already in use or not available."
                  << std::endl;
        return 1;
    }
    return qm::serve_bound() ? 0 : 1;
}

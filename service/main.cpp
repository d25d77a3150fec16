// The standalone service: all interfaces, port 5050.
#include <iostream>
#include <string>

#include "service/app.h"

int main() {
    qm::init_service();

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

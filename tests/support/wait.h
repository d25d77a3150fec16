// Waiting in tests for something another thread or process brings about.
#pragma once

#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>

namespace qm::test {

// Returns once pred() holds, looking every 20 ms; throws "never: <what>"
// after two minutes.
template <class Pred>
void wait_for(Pred pred, const std::string& what) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    while (!pred()) {
        if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("never: " + what);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

}  // namespace qm::test

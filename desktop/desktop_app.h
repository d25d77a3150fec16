// The desktop launcher: the service on a free loopback port inside this
// process, and one native window on its page.
#pragma once

#include <functional>
#include <memory>
#include <stdexcept>

#include "desktop/native_window.h"
#include "service/app.h"

namespace qm::desktop {

// No port of the range could be bound; what() is "No free port".
class NoFreePort : public std::runtime_error {
public:
    NoFreePort() : std::runtime_error("No free port") {}
};

// The first of start .. start + 49 that an IPv4 stream socket can bind on
// 127.0.0.1 (the probe socket is closed again), leaving out the ports that
// web views refuse to load from (5060 and 5061 in the usual range). Throws
// NoFreePort.
int find_free_port(int start = 5050);

// Body of the server thread: serves the service on its configured loopback
// port until the process ends. Reports a failure to bind on standard error
// and returns.
void run_server(Service& service);

// True as soon as a TCP connection to 127.0.0.1:port succeeds (each attempt
// waits up to 0.5 s, with 0.1 s between attempts), false once timeout
// seconds have passed without one.
bool wait_for_server(int port, double timeout = 10.0);

// Called with the port and the window once the window exists, before the
// window loop starts (a test host uses it to drive the window).
using WindowHook = std::function<void(int port, const std::shared_ptr<Window>& window)>;

// The whole start-up sequence, then the window loop. Returns the exit status:
// 0 when the window has been closed, 1 when start-up failed (after one line
// on standard error).
int run_desktop_app(const WindowHook& on_window = {});

}  // namespace qm::desktop

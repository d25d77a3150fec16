// Which requests the service refuses before routing them, so that pages of
// other sites cannot use it through the user's browser.
#pragma once

#include <httplib.h>

namespace qm {

// False (the request is answered 403) for:
// - a POST whose Origin header names another site than the one the request
//   was sent to ("http://" followed by its Host header): a page elsewhere
//   cannot upload, start renders or save files. Requests without an Origin
//   (the page's own navigations, programs such as curl) pass.
// - in desktop mode, a request whose Host header is not the service's own
//   loopback address and port (127.0.0.1:<port> or localhost:<port>): a
//   name of another site that resolves to the loopback address (DNS
//   rebinding) cannot reach the service as that site's own.
bool request_admitted(const httplib::Request& req, bool desktop_mode);

}  // namespace qm

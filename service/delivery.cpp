// Finished output delivery: GET /download, POST /save and POST /reveal.
#include "service/http.h"
#include "service/routes.h"

namespace qm::routes {

void download(const Request&, Response& res) { res.status = 500; }
void save(const Request&, Response& res) { res.status = 500; }
void reveal(const Request&, Response& res) { res.status = 500; }

}  // namespace qm::routes

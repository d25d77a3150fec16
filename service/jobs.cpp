// POST /process and GET /status/<job_id>.
#include "service/http.h"
#include "service/routes.h"

namespace qm::routes {

void process(const Request&, Response& res) { res.status = 500; }
void status(const Request&, Response& res) { res.status = 500; }

}  // namespace qm::routes

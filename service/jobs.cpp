// POST /process and GET /status/<job_id>.
#include <string>
#include <thread>

#include "effects/params.h"
#include "service/http.h"
#include "service/names.h"
#include "service/routes.h"
#include "service/state.h"
#include "video/render_job.h"

namespace qm::routes {
namespace {

// The upload named by the body's upload_id, if there is one.
std::optional<UploadRecord> requested_upload(const nlohmann::json& body) {
    if (!body.is_object()) return std::nullopt;
    auto it = body.find("upload_id");
    if (it == body.end() || !it->is_string()) return std::nullopt;
    return uploaded_videos.get(it->get<std::string>());
}

}  // namespace

void process(const Request& req, Response& res) {
    const nlohmann::json body = http::read_json_body(req);  // 415, 400

    // A missing upload is answered before any setting is looked at.
    const std::optional<UploadRecord> upload = requested_upload(body);
    if (!upload && body.is_object()) {
        http::reply_json(res, 404, {{"error", "Video not found"}});
        return;
    }
    if (!body.is_object()) throw ParamError("the request body is not a JSON object");

    const std::string job_id = new_uuid();
    const std::string output_path = (OUTPUT_FOLDER / (job_id + "_lineboil.mp4")).string();
    const EffectParams params = params_from_json(body);  // ParamError: 500, nothing stored

    processing_status.put(job_id, JobStatus{"processing", 0, "Starting...", std::nullopt});
    job_save_names.put(job_id, sanitize_name(upload->source_name) + "_boiled.mp4");

    try {
        std::thread(
            [job_id, input_path = upload->path, output_path, params] {
                process_video_task(job_id, input_path, output_path, params);
            })
            .detach();
    } catch (const std::exception& e) {
        // Without a thread the job would stay at "Starting..." for good.
        processing_status.put(job_id, JobStatus{"error", 0, std::string("Error: ") + e.what(),
                                                std::nullopt});
        throw;
    }

    http::reply_json(res, 200, {{"job_id", job_id}});
}

void status(const Request& req, Response& res) {
    const std::string job_id = req.matches[1];
    if (auto record = processing_status.get(job_id)) {
        http::reply_json(res, 200, record->to_json());
        return;
    }
    http::reply_json(res, 200, {{"status", "error"}, {"message", "Job not found"}, {"progress", 0}});
}

}  // namespace qm::routes

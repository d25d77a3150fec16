// POST /process and GET /status/<job_id>.
#include "service/jobs.h"

#include <memory>
#include <string>
#include <thread>

#include "effects/settings.h"
#include "service/http.h"
#include "service/names.h"
#include "service/routes.h"
#include "system/ids.h"

namespace qm {

nlohmann::json status_json(const JobStatus& record) {
    nlohmann::json j = {{"status", job_state_name(record.status)},
                        {"progress", record.progress},
                        {"message", record.message}};
    if (record.output_path) j["output_path"] = *record.output_path;
    return j;
}

namespace routes {
namespace {

// The upload named by the body's upload_id, if there is one.
std::optional<UploadRecord> requested_upload(const State& state, const nlohmann::json& body) {
    if (!body.is_object()) return std::nullopt;
    auto it = body.find("upload_id");
    if (it == body.end() || !it->is_string()) return std::nullopt;
    return state.uploaded_videos.get(it->get<std::string>());
}

}  // namespace

void process(State& state, const Request& req, Response& res) {
    const nlohmann::json body = http::read_json_body(req);  // 415, 400

    // A missing upload is answered before any setting is looked at.
    const std::optional<UploadRecord> upload = requested_upload(state, body);
    if (!upload && body.is_object()) {
        http::reply_json(res, 404, {{"error", "Video not found"}});
        return;
    }
    if (!body.is_object()) throw ParamError("the request body is not a JSON object");

    const std::string job_id = new_uuid();
    RenderJob job;
    job.input_path = upload->path;
    job.output_path = (state.config.output_folder / (job_id + "_lineboil.mp4")).string();
    job.params = params_from_json(body);  // ParamError: 500, nothing stored
    job.encoder = state.config.ffmpeg_path;

    state.processing_status.put(job_id, starting_record());
    state.job_save_names.put(job_id, sanitize_name(upload->source_name) + "_boiled.mp4");

    try {
        // The job keeps the state alive for as long as it runs.
        std::thread([job = std::move(job), job_id, shared = state.shared_from_this()] {
            process_video_task(job, [&](const JobStatus& record) {
                shared->processing_status.put(job_id, record);
            });
        }).detach();
    } catch (const std::exception& e) {
        // Without a thread the job would stay at "Starting..." for good.
        state.processing_status.put(job_id, JobStatus{JobState::error, 0,
                                                      std::string("Error: ") + e.what(),
                                                      std::nullopt});
        throw;
    }

    http::reply_json(res, 200, {{"job_id", job_id}});
}

void status(State& state, const Request& req, Response& res) {
    const std::string job_id = req.matches[1];
    if (auto record = state.processing_status.get(job_id)) {
        http::reply_json(res, 200, status_json(*record));
        return;
    }
    http::reply_json(res, 200, {{"status", "error"}, {"message", "Job not found"}, {"progress", 0}});
}

}  // namespace routes
}  // namespace qm

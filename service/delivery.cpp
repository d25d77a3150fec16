// Finished output delivery: GET /download, POST /save and POST /reveal.
#include "service/delivery.h"

#include <filesystem>
#include <system_error>

#include "service/http.h"
#include "service/routes.h"
#include "system/disk.h"
#include "system/files.h"
#include "system/platform.h"
#include "video/output_formats.h"

namespace qm {
namespace fs = std::filesystem;

std::string FinishedJob::message_of(Refusal refusal) {
    switch (refusal) {
        case Refusal::none: return {};
        case Refusal::no_job: return "Job not found";
        case Refusal::not_complete: return "Processing not complete";
        case Refusal::file_missing: return "Output file is missing";
    }
    // Reached only by a value outside the enumerators; the switch has no default, so compilers can
    // warn about an unhandled one.
    return {};
}

// Checks run from the record to its state to the file, and the first that fails sets the refusal.
// output_path stays unset on each refusal, which is what the callers test.
FinishedJob finished_job(const ServiceState& state, const std::string& job_id) {
    FinishedJob result;
    // A copy of the record, so the checks below see one consistent status even if the job changes
    // meanwhile.
    std::optional<JobStatus> record = state.processing_status.get(job_id);
    if (!record) {
        result.refusal = FinishedJob::Refusal::no_job;
        return result;
    }
    if (record->status != JobState::complete) {
        result.refusal = FinishedJob::Refusal::not_complete;
        return result;
    }
    std::error_code ec;
    // A path that cannot be examined counts as missing too, since the error code keeps exists from
    // throwing.
    if (!record->output_path || record->output_path->empty() ||
        !fs::exists(*record->output_path, ec)) {
        result.refusal = FinishedJob::Refusal::file_missing;
        return result;
    }
    result.output_path = *record->output_path;
    result.save_name = state.job_save_names.get(job_id).value_or(
        std::string("boiled") + format_of_file(*record->output_path).extension);
    return result;
}

namespace routes {

void download(State& state, const Request& req, Response& res) {
    const std::string job_id = req.matches[1];
    FinishedJob job = finished_job(state, job_id);
    if (!job.output_path) {
        // Only an unknown job is a 404; an unfinished one or a missing file is a 400.
        http::reply_text(res, job.refusal == FinishedJob::Refusal::no_job ? 404 : 400, job.message());
        return;
    }
    const OutputFormat& format = format_of_file(*job.output_path);
    // send_attachment opens the file before it returns and the reply reads from that descriptor,
    // so removing the file afterwards does not cut the download short. Open errors other than a
    // missing file are thrown.
    if (!http::send_attachment(req, res, *job.output_path, format.content_type, job.save_name))
        // Removed since the check.
        http::reply_text(res, 400, FinishedJob::message_of(FinishedJob::Refusal::file_missing));
    else
        mark_used(*job.output_path);  // kept while it is wanted
}

void save(State& state, const Request& req, Response& res) {
    const std::string job_id = req.matches[1];
    FinishedJob job = finished_job(state, job_id);
    if (!job.output_path) {
        http::reply_json(res, 400, {{"ok", false}, {"error", job.message()}});
        return;
    }
    // Filesystem errors derive from system_error, so a failure to create the folder lands in the
    // handler below. The reply carries the code's message alone, not what(), which may include
    // paths.
    try {
        const fs::path folder = platform::downloads_dir();
        fs::create_directories(folder);
        fs::path written = copy_to_unique_path(*job.output_path, folder, job.save_name);
        // A use of the render, marked after the copy took its times.
        mark_used(*job.output_path);
        http::reply_json(res, 200, {{"ok", true}, {"path", written.string()}});
    } catch (const std::system_error& e) {
        http::reply_json(res, 500, {{"ok", false}, {"error", e.code().message()}});
    }
}

namespace {

// null, false, 0, "", [] and {}: bodies that name no path.
bool empty_json_value(const nlohmann::json& value) {
    if (value.is_null()) return true;
    if (value.is_boolean()) return !value.get<bool>();
    if (value.is_number()) return value.get<double>() == 0.0;
    if (value.is_string()) return value.get_ref<const std::string&>().empty();
    if (value.is_array() || value.is_object()) return value.empty();
    // Left for binary or discarded values, which read_json_body does not return.
    return false;
}

}  // namespace

void reveal(State& state, const Request& req, Response& res) {
    // Tested before the body is read, so outside the desktop window even a malformed body gets
    // this answer.
    if (!state.config.desktop_mode) {
        http::reply_json(res, 400, {{"ok", false}, {"error", "not available"}});
        return;
    }
    const nlohmann::json body = http::read_json_body(req);  // 415, 400
    std::string path;
    // A body that names no path, such as {}, [] or {"path": null}, leaves path empty and ends in
    // the 400 below. A wrong type with content, such as {"path": 5} or [1], throws instead, which
    // the handler set in configure_server logs and answers with a 500 page.
    if (body.is_object()) {
        auto it = body.find("path");
        if (it != body.end() && !empty_json_value(*it)) {
            if (!it->is_string()) throw std::runtime_error("the path to reveal is not a text");
            path = it->get<std::string>();
        }
    } else if (!empty_json_value(body)) {
        throw std::runtime_error("the request body is not a JSON object");
    }

    std::error_code ec;
    // Files and folders both pass; a relative path is looked up from the process's working
    // directory.
    if (path.empty() || !fs::exists(path, ec)) {
        http::reply_json(res, 400, {{"ok", false}, {"error", "file missing"}});
        return;
    }
    platform::reveal_file(path);
    http::reply_json(res, 200, {{"ok", true}});
}

}  // namespace routes
}  // namespace qm

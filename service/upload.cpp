// POST /upload: stores a clip (or converts a GIF or an image sequence) and
// registers it; the desktop program's files read where they lie are
// registered by the same code.
#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <variant>

#include "effects/integer_math.h"
#include "service/http.h"
#include "service/local_upload.h"
#include "service/multipart.h"
#include "service/names.h"
#include "service/records.h"
#include "service/routes.h"
#include "service/state.h"
#include "system/disk.h"
#include "system/files.h"
#include "system/ids.h"
#include "video/colour.h"
#include "video/frame_count.h"
#include "system/zip_archive.h"
#include "video/frame_decoder.h"
#include "video/gif.h"
#include "video/image_sequence.h"
#include "video/opencv_files.h"

namespace qm::routes {
namespace {

namespace fs = std::filesystem;

// The file the chosen part streams into.
struct UploadFile {
    std::string path;
    std::FILE* file = nullptr;
    ~UploadFile() {
        if (file) std::fclose(file);
    }
    void open(const std::string& p) {
        path = p;
        file = std::fopen(p.c_str(), "wb");
        if (!file) fail("cannot create ");
    }
    void write(std::string_view data) {
        if (std::fwrite(data.data(), 1, data.size(), file) != data.size()) fail("cannot write ");
    }
    void close() {
        std::FILE* f = file;
        file = nullptr;
        if (f && std::fclose(f) != 0) fail("cannot write ");
    }
    // Closes and removes what was written.
    void discard() {
        if (file) std::fclose(file);
        file = nullptr;
        std::error_code ignored;
        if (!path.empty()) fs::remove(path, ignored);
    }
    // A full disk or quota is a NoSpaceError naming the folder.
    [[noreturn]] void fail(const char* what) const {
        const int error = errno;
        if (is_no_space_error(error)) throw NoSpaceError(fs::path(path).parent_path());
        throw std::runtime_error(what + path + ": " + std::strerror(error));
    }
};

// Answers a file that could not be stored: 507 and "Not enough disk space: "
// with the folder when the disk (or the quota) is full; any other failure
// goes on to the server's 500.
void answer_store_failure(Response& res, const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const NoSpaceError& e) {
        http::reply_json(res, 507, {{"error", e.what()}});
    }
}

// Whether the decoder opens the file.
bool opens_as_video(const std::string& path) {
    return open_capture(path)->isOpened();
}

struct Probe {
    int total_frames = 0, width = 0, height = 0;
    double fps = 0;
};

// The container's figures, truncated toward zero into ints (saturating, so
// no figure converts out of range). A container that the decoder opens but
// whose frame count is unusable (none, or no number a clip can have: a raw
// H.264 stream reports a large negative one) has its frames counted by
// reading its packets.
Probe probe_video(const std::string& path) {
    const std::unique_ptr<cv::VideoCapture> capture = open_capture(path);
    cv::VideoCapture& cap = *capture;
    Probe p;
    const double frame_count = cap.get(cv::CAP_PROP_FRAME_COUNT);
    p.total_frames = saturating_trunc_int(frame_count);
    p.width = saturating_trunc_int(cap.get(cv::CAP_PROP_FRAME_WIDTH));
    p.height = saturating_trunc_int(cap.get(cv::CAP_PROP_FRAME_HEIGHT));
    const double fps = cap.get(cv::CAP_PROP_FPS);
    p.fps = std::isfinite(fps) && fps > 0 ? fps : 0;
    const bool opened = cap.isOpened();
    cap.release();
    if (opened && !(frame_count >= 1 && frame_count <= INT_MAX)) {
        if (const auto counted = count_video_packets(path))
            p.total_frames = static_cast<int>(std::min<long long>(*counted, INT_MAX));
    }
    return p;
}

// The sequence of a zip written as the stored clip: unpacked into `folder`
// (removed afterwards, whatever the outcome), within max_bytes. Throws
// SequenceError or ZipRefused naming the problem.
SequenceClip store_zipped_sequence(const fs::path& archive, const fs::path& folder,
                                   const std::string& clip_path, std::uint64_t max_bytes,
                                   double fps) {
    struct RemoveFolder {
        const fs::path& folder;
        ~RemoveFolder() {
            std::error_code ec;
            fs::remove_all(folder, ec);
        }
    } remove_folder{folder};
    unpack_zip(archive, folder, max_bytes);
    return write_sequence_clip(sequence_in_folder(folder, true), clip_path, fps);
}

// What the client brought: a file received by /upload (the service's own,
// removed by the caller once the clip is stored) or one read where it lies
// (the user's, never removed).
struct Source {
    std::string path;
    std::string name;  // the client's file name, which tells its kind
    bool in_place = false;
    std::string fps_field;  // an image sequence's rate as the client gave it
};

// A clip refused: the status and the error of the reply.
struct Refusal {
    int status;
    std::string error;
};

struct Prepared {
    UploadRecord record;
    std::optional<std::string> warning;
};

// The record of a new upload's clip. A GIF or a zip of an image sequence
// is converted into the service's clip at `clip_path`; a video file is the
// clip itself, the received one there or the user's where it lies. On
// refusal nothing of the service's stays.
std::variant<Prepared, Refusal> prepare_clip(State& state, const Source& source,
                                             const std::string& clip_path,
                                             const std::string& upload_id) {
    const fs::path& uploads = state.config.upload_folder;
    const bool is_gif = has_extension(source.name, ".gif");
    const bool is_zip = has_extension(source.name, ".zip");
    Prepared prepared;
    UploadRecord& record = prepared.record;
    record.path = clip_path;
    std::error_code ec;
    if (is_gif) {
        // The converter's writer does not report failed writes: a clip that
        // does not open on a full disk ran out of room.
        const auto out_of_room = [&] {
            return nearly_full(uploads) && !opens_as_video(record.path);
        };
        try {
            GifConversion gif =
                convert_gif_to_video(source.path, record.path, state.config.gif_duration);
            if (out_of_room()) throw NoSpaceError(uploads);
            record.total_frames = gif.total_frames;
            record.width = gif.width;
            record.height = gif.height;
            record.fps = gif.fps;
            record.alpha = gif.alpha;
        } catch (const NoSpaceError& e) {
            fs::remove(record.path, ec);
            return Refusal{507, e.what()};
        } catch (const std::exception& e) {
            const bool full = out_of_room();
            fs::remove(record.path, ec);
            if (full) return Refusal{507, NoSpaceError(uploads).what()};
            return Refusal{400, std::string("Failed to process GIF: ") + e.what()};
        }
    } else if (is_zip) {
        std::optional<double> fps = DEFAULT_SEQUENCE_FPS;
        if (!source.fps_field.empty()) fps = parse_sequence_fps(source.fps_field);
        if (!fps) return Refusal{400, "Invalid fps: " + source.fps_field};
        // A received zip is unpacked within the upload limit; the user's own
        // as large as it is (a disk it fills is answered as full).
        const std::uint64_t max_bytes =
            source.in_place ? UINT64_MAX : state.config.max_upload_bytes;
        try {
            const SequenceClip clip =
                store_zipped_sequence(source.path, uploads / (upload_id + "_input_frames"),
                                      record.path, max_bytes, *fps);
            record.total_frames = clip.total_frames;
            record.width = clip.width;
            record.height = clip.height;
            record.alpha = clip.alpha;
            record.fps = *fps;
            if (clip.bit_depth > 8)
                prepared.warning = colour_warning(SourceColour{.bit_depth = clip.bit_depth});
        } catch (const ZipRefused& e) {
            fs::remove(record.path, ec);
            return Refusal{400, e.what()};
        } catch (const SequenceError& e) {
            fs::remove(record.path, ec);
            return Refusal{400, e.what()};
        } catch (...) {
            fs::remove(record.path, ec);
            if (nearly_full(uploads)) return Refusal{507, NoSpaceError(uploads).what()};
            throw;
        }
    } else {
        if (source.in_place) {
            record.path = fs::canonical(source.path, ec).string();
            if (ec) return Refusal{400, "Cannot read " + source.path};
            record.local = true;
        }
        const Probe p = probe_video(record.path);
        record.total_frames = p.total_frames;
        record.width = p.width;
        record.height = p.height;
        record.fps = p.fps;
        record.colour = probe_colour(record.path);
        record.alpha = clip_has_alpha(record.path);
        prepared.warning = colour_warning(record.colour);
    }
    record.source_name = source_name_from_filename(source.name);
    return prepared;
}

// Registers the prepared clip, in the registry and the records, and gives
// the reply of /upload for it.
nlohmann::json register_clip(State& state, const std::string& upload_id, const Prepared& prepared) {
    const UploadRecord& record = prepared.record;
    state.uploaded_videos.put(upload_id, record);
    store_upload(state, upload_id);
    nlohmann::json reply = {{"upload_id", upload_id},
                            {"total_frames", record.total_frames},
                            {"width", record.width},
                            {"height", record.height},
                            {"fps", record.fps > 0 ? record.fps : 24.0},  // as the preview routes report it
                            {"alpha", record.alpha}};
    if (prepared.warning) reply["warning"] = *prepared.warning;
    return reply;
}

}  // namespace

void upload(State& state, const Request& req, Response& res, const ContentReader& reader) {
    auto boundary = MultipartReader::boundary_of(req.get_header_value(http::MULTIPART_TYPE_HEADER));

    // The first file part named "video" is streamed to disk; everything else
    // is read and dropped.
    bool found = false;
    std::optional<std::string> client_name;
    std::string upload_id;
    bool is_gif = false;
    bool is_zip = false;
    UploadFile out;
    // The optional "fps" field of an image sequence, and whether the part
    // being read is it.
    std::string fps_field;
    bool in_fps_field = false;
    std::exception_ptr failure;
    // The received GIF or zip never outlives the request, also when storing
    // it fails half-way (the handler returns before the reply is sent).
    struct ReceivedCleanup {
        const bool& is_gif;
        const bool& is_zip;
        const std::string& path;
        ~ReceivedCleanup() {
            std::error_code ec;
            if ((is_gif || is_zip) && !path.empty()) fs::remove(path, ec);
        }
    } received_cleanup{is_gif, is_zip, out.path};

    auto on_part = [&](const MultipartPart& part) {
        in_fps_field = part.name == "fps" && !part.filename && fps_field.empty();
        if (in_fps_field) return true;
        if (found || part.name != "video" || !part.filename) return false;
        found = true;
        client_name = part.filename;
        if (client_name->empty()) return false;
        upload_id = new_uuid();
        is_gif = has_extension(*client_name, ".gif");
        is_zip = has_extension(*client_name, ".zip");
        const char* stored = is_gif ? "_input.gif" : is_zip ? "_input.zip" : "_input.mp4";
        try {
            out.open((state.config.upload_folder / (upload_id + stored)).string());
        } catch (...) {
            failure = std::current_exception();
        }
        return true;
    };
    auto on_data = [&](std::string_view data) {
        if (in_fps_field) {
            fps_field.append(data.substr(0, 64 - std::min<std::size_t>(64, fps_field.size())));
            return true;
        }
        if (failure) return false;
        try {
            out.write(data);
        } catch (...) {
            failure = std::current_exception();
            return false;
        }
        return true;
    };

    std::unique_ptr<MultipartReader> parser;
    if (boundary) parser = std::make_unique<MultipartReader>(*boundary, on_part, on_data);
    bool malformed = false;  // the rest of a malformed body is drained unread
    // After a failure to store the file the rest of the body is still read
    // (and dropped), so that the client gets the answer.
    bool read_ok = reader([&](const char* data, size_t length) {
        if (parser && !malformed && !parser->feed(std::string_view(data, length))) malformed = true;
        return true;
    });

    if (failure) {
        out.discard();
        return answer_store_failure(res, failure);
    }
    bool cut_short = !read_ok || (!upload_id.empty() && !parser->complete());
    if (cut_short) {
        // A refused or unfinished body stores nothing.
        if (out.file) {
            std::fclose(out.file);
            out.file = nullptr;
        }
        if (!out.path.empty()) std::remove(out.path.c_str());
        if (res.status < 400) res.status = 400;
        return;
    }

    if (!found) return http::reply_json(res, 400, {{"error", "No video file"}});
    if (client_name->empty()) return http::reply_json(res, 400, {{"error", "No file selected"}});
    try {
        out.close();
    } catch (...) {
        out.discard();
        return answer_store_failure(res, std::current_exception());
    }

    const std::string clip_path = (state.config.upload_folder / (upload_id + "_input.mp4")).string();
    auto prepared = prepare_clip(state, Source{out.path, *client_name, false, fps_field}, clip_path,
                                 upload_id);
    if (const auto* refusal = std::get_if<Refusal>(&prepared))
        return http::reply_json(res, refusal->status, {{"error", refusal->error}});
    http::reply_json(res, 200, register_clip(state, upload_id, std::get<Prepared>(prepared)));
}

}  // namespace qm::routes

namespace qm {

nlohmann::json register_local_upload(ServiceState& state, const std::string& path) {
    namespace fs = std::filesystem;
    const fs::path file(path);
    std::error_code ec;
    if (!file.is_absolute()) return {{"error", "Not an absolute path: " + path}};
    if (!fs::is_regular_file(file, ec)) return {{"error", "No such file: " + path}};
    if (std::FILE* f = std::fopen(path.c_str(), "rb")) std::fclose(f);
    else return {{"error", "Cannot read " + path}};
    const std::string name = file.filename().string();
    if (is_sequence_image(name)) return {{"error", "Upload this file instead"}, {"upload", true}};
    const std::string upload_id = new_uuid();
    const std::string clip_path =
        (state.config.upload_folder / (upload_id + "_input.mp4")).string();
    auto prepared = routes::prepare_clip(state, routes::Source{path, name, true, ""}, clip_path,
                                         upload_id);
    if (const auto* refusal = std::get_if<routes::Refusal>(&prepared))
        return {{"error", refusal->error}};
    return routes::register_clip(state, upload_id, std::get<routes::Prepared>(prepared));
}

}  // namespace qm

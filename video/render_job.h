// The render job: one clip through the frame chain into a finished file.
#pragma once

#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include <opencv2/core.hpp>

#include "effects/keyframes.h"
#include "effects/settings.h"
#include "video/colour.h"
#include "video/export_options.h"
#include "video/image_sequence.h"
#include "video/output_formats.h"

namespace qm {

enum class JobState { processing, complete, error, cancelled };

// The state's text as clients see it: "processing", "complete", "error",
// "cancelled".
std::string_view job_state_name(JobState state);

// A job's progress record. The job replaces it whole after every frame and at
// the end, and once, before the file is finished, changes only its message.
struct JobStatus {
    JobState status = JobState::processing;
    long long progress = 0;
    std::string message;
    std::optional<std::string> output_path;  // once complete
    std::optional<long long> output_bytes;   // the output file's size, once complete
    // An error of the input itself (an image sequence found broken while it
    // was read), as against a failure of the render.
    bool input_refused = false;

    bool operator==(const JobStatus&) const = default;
};

// The record a job starts from, stored before the job runs.
JobStatus starting_record();

// What one job renders, all fixed when it starts.
struct RenderJob {
    // The clip; for an image sequence only its name in messages.
    std::string input_path;
    std::string output_path;
    // The settings, keyed or plain; every frame gets its own values.
    AnimatedParams params;
    // The encoder found at start-up. With it the frames stream into one
    // encoder that writes the final file; without it they go into an "mp4v"
    // intermediate whose final encode tries the bare name "ffmpeg" through
    // the executable search path (MP4 only).
    std::optional<std::string> encoder;
    const OutputFormat* format = nullptr;  // null: the default, MP4
    // The source's colour description (probe_colour of the input), which the
    // output keeps; untagged, the output is made as without one.
    SourceColour colour;
    // Quality, size, frame rate or a target; the defaults make the output
    // at the source's size and rate.
    ExportOptions export_options;
    // The source's frames carry alpha (clip_has_alpha): they are decoded
    // with it and the formats that hold alpha keep it; the others get the
    // frames laid over `background` (BGR).
    bool alpha = false;
    cv::Vec3b background{0, 0, 0};
    // The file names of an image sequence's frames (formats with
    // image_sequence): a printf pattern of the clip's frame index, so that
    // chunks of one render number their frames as the whole render does.
    std::string frame_pattern = "frame_%05d.png";
    // An image sequence, read straight from its files at sequence_fps
    // frames per second (sequence_frame_rate), without sound. Its frames
    // carry alpha where its first image has it; `alpha` says whether it does.
    std::optional<ImageSequence> sequence;
    double sequence_fps = DEFAULT_SEQUENCE_FPS;
};

// Receives every record the job produces, in order, on the job's thread.
// Returns false when it refuses the record (the job was cancelled).
using RecordSink = std::function<bool(const JobStatus&)>;

struct RenderOptions {
    // Threads running the frame chain; 0 picks one per processor (at most 6)
    // as far as the frame size keeps memory bounded (four at 4K).
    int workers = 0;
    // Threads of each encoder run (its codec, its filters and the decoding
    // of what it reads), of the PNG files' encoding and of an image
    // sequence's decoding; 0 for their own choice: about one per processor.
    // A host that keeps a render to a number of processors bounds these too.
    int encoder_threads = 0;
    // A stop request ends the job within a frame or so: its threads stop, its
    // encoder is killed, its files are removed, and it reports nothing more.
    std::stop_token stop;
    // Frames [first_frame, end_frame) of the clip; the chain's frame index is
    // the frame's index in the clip. The source's audio is cut to them.
    long long first_frame = 0;
    std::optional<long long> end_frame;
    // Whether the source's audio is added (for the formats that carry it).
    bool with_audio = true;
    // False: the "mp4v" intermediate and its final encode even with an
    // encoder (the way an MP4 is made when the encoder fails).
    bool stream_to_encoder = true;
    // Whether the memory the frames freed goes back to the system as soon
    // as the last frame is with a streaming encoder, while it finishes: a
    // program that ends after the render then ends sooner (at 4K, freeing
    // the pages at exit took about 0.1 s). A service, which keeps them for
    // its next job and gives them back when it rests, leaves it off.
    bool return_memory_after_frames = false;
};

// Runs the job to its end on the calling thread and reports every outcome
// through report, starting from starting_record(). Never throws. A job that
// runs out of room (or quota) where it writes ends in "error" with the
// message "Not enough disk space: " and the folder, and its files removed.
void process_video_task(const RenderJob& job, const RecordSink& report,
                        const RenderOptions& options = {});

// Progress after `done` of `total` frames: (done / total) * 100 in double
// precision, in that order, truncated toward zero and not clamped (29 of 100
// gives 28, 121 of 120 gives 100). A container that reports no frames gives 0
// until the job completes.
long long job_progress(long long done, long long total);

}  // namespace qm

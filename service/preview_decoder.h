// Decoders of the previews, kept open between requests where they stopped.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <future>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/videoio.hpp>

#include "system/processors.h"
#include "video/frame_decoder.h"
#include "video/video_backend.h"
#include "video/video_packets.h"

namespace qm {

// A few decoders kept open after the frames they delivered, so that a request
// for a later frame of the same clip decodes on from there instead of opening
// the file again and decoding from the key frame before the new position,
// which in a clip with key frames seconds apart takes most of a preview's
// time. A move further ahead goes on decoding too where the clip's index
// shows no key frame between the decoder and the frame: positioning would
// decode from the key frame before the frame, which is further back. Jumps
// backwards or past a key frame open and position a decoder as before, and
// so does a read that fails on the way.
//
// A request takes a decoder out of the pool for the time it reads and puts it
// back afterwards, so requests never read through the same decoder at once and
// hold the pool's lock only to take and to put back. Requests for the same
// clip at the same time each read with a decoder of their own.
//
// A long move (a jump, or a fresh decoder far from a key frame) in an H.264
// clip with B-frames goes instead through a FrameDecoder that leaves out
// the frames nothing refers to on the way, once that decoder has shown the
// clip's first frame as OpenCV does; it is then kept like the others, and a
// long move ahead from it with no key frame between leaves frames out too.
class DecoderPool {
public:
    // Decoders kept while idle, over all clips; the least recently used one
    // is closed when another is put back.
    static constexpr std::size_t MAX_IDLE = 3;
    // Frames a forward move may decode and drop before it counts as a jump.
    static constexpr int MAX_READ_AHEAD = 48;
    // Frames a forward move with no key frame on the way may decode and drop
    // (a bound for a container whose index misleads).
    static constexpr int MAX_DECODE_ON = 300;
    // Clips whose key frames are remembered.
    static constexpr std::size_t MAX_INDEXED = 8;
    // The shortest way (frames to decode and drop) worth leaving frames out,
    // and the furthest frame it is tried for (the frame times are read from
    // the start of the clip).
    static constexpr int MIN_LEFT_OUT = 24;
    static constexpr int MAX_LEFT_OUT_FRAME = 20000;

    // The frame the decoder delivers after positioning at frame_number (for
    // frame 0 a new decoder reads from the start without positioning), or an
    // empty image when it delivers none. Decoders are kept under a key that
    // names the file as it is (a file that changed is read anew). With
    // `alpha` the clip's frames come with their alpha (BGRA), from the frame
    // decoder's alpha path; a clip is always read with or always without.
    cv::Mat read(const std::string& key, const std::string& path, int frame_number,
                 bool alpha = false);

    // Decoders opened to read a frame so far (those that only tell a clip's
    // facts aside).
    std::size_t opened() const { return opened_.load(std::memory_order_relaxed); }
    // Returns once the looks at the clips known so far are done.
    void wait_for_looks();

    // Moves that left frames out so far.
    std::size_t moved_leaving_out() const { return moved_.load(std::memory_order_relaxed); }

    // Keeps an open decoder that stands before frame `next`.
    void put_back(const std::string& key, std::unique_ptr<cv::VideoCapture> capture, int next);
    void put_back(const std::string& key, std::unique_ptr<FrameDecoder> decoder, int next);

private:
    using Reader = std::variant<std::unique_ptr<cv::VideoCapture>, std::unique_ptr<FrameDecoder>>;
    struct Idle {
        std::string key;
        Reader reader;
        int next = 0;  // the frame its next read delivers
    };

    // What the pool knows of a clip: its key frames from the index and,
    // found out in the background once a first frame of it has been read
    // (a few tens of milliseconds), whether leaving frames out gives
    // OpenCV's frames and the times of its first frames (read further when a
    // move needs them).
    struct Clip {
        std::string key;
        std::vector<int> keys;  // in order
        std::mutex mutex;       // for what follows
        std::optional<FrameTimes> times;
        long long times_asked = 0;  // packets asked for when the times were read
        bool looked = false;        // the look was started
        // Last, so that it is waited for before the rest goes.
        std::shared_future<bool> like_opencv;
    };
    // The frame times read with the look at a clip.
    static constexpr long long FIRST_TIMES = 1024;

    static std::shared_future<bool> look_of(Clip& clip);

    // Starts the look at the clip, once, where the index gave its key frames
    // (without them no move is tried). `first`, where given, is OpenCV's
    // first frame of the clip, just read; else OpenCV reads it anew. It
    // starts after the clip's first frame so as to leave the processors to
    // that frame's decoding, and the decoder decodes it with one thread
    // (more would each decode a frame of their own before the first comes
    // out).
    static void start_look(const std::shared_ptr<Clip>& clip, const std::string& path,
                           cv::Mat first);

    cv::Mat read_with(Clip& clip, const std::string& key, const std::string& path,
                      int frame_number);

    void put_back(std::unique_ptr<Idle> idle);

    // A frame of a clip with alpha: from an idle decoder a short way before
    // it, else from a new one moved there (where the frame times allow) or
    // decoding on from the start.
    cv::Mat read_alpha(const std::string& key, const std::string& path, int frame_number);

    // Threads of a decoder that leaves frames out: twice the processors, as
    // a frame waiting for the rows of the frame it refers to would otherwise
    // leave a processor idle (a move at 1080p and 4K took 15 to 25 % less
    // time with 4 threads than with 2, on 2 processors).
    static int threads() { return static_cast<int>(std::min(16u, 2 * usable_processors())); }

    // Whether moving a new decoder to the frame leaving frames out decodes
    // less than the way at hand: going on from the idle decoder, or else
    // positioning one, which decodes from the key frame before the frame.
    // With the frames nothing refers to left out, and twice the threads, a
    // move takes about 60 % of the time OpenCV's decoder takes to decode
    // every frame from the key frame (x264's own choice of frame types, 1080p
    // and 4K, on 2 processors); two thirds leaves a margin for clips with
    // fewer such frames. Unknown key frames: not tried.
    static bool leaving_out_pays(const Idle* idle, int frame_number,
                                 const std::vector<int>& keys);

    // Whether the idle decoder, one that leaves frames out, should move on
    // to the frame leaving them out: a way of at least MIN_LEFT_OUT frames
    // with no key frame on it (past one, a new decoder moved from there
    // decodes less).
    static bool moving_on_pays(const Idle& idle, int frame_number, const std::vector<int>& keys);

    // The idle decoder moved on to the frame leaving frames out, and the
    // frame read; false where the clip's times do not allow it or the move
    // fails (where the decoder stands is then unknown).
    bool moved_on(Clip& clip, const std::string& path, Idle& idle, int frame_number,
                  cv::Mat& frame);

    // A new decoder moved to the frame leaving frames out, or none where the
    // clip does not allow it (see FrameDecoder) or the move fails.
    std::unique_ptr<FrameDecoder> moved_decoder(Clip& clip, const std::string& path,
                                                int frame_number);

    // The clip's frame times, where they name every frame through the frame
    // (read further as far as needed), else nothing.
    static std::optional<FrameTimes> times_through(Clip& clip, const std::string& path,
                                                   int frame_number);

    // Whether going on from the decoder to the frame decodes no more than
    // opening and positioning one would (about): a short way, or no key
    // frame after the decoder up to the frame. `keys` is in order.
    static bool reaches(const Idle& idle, int frame_number, const std::vector<int>& keys);

    static bool read_ahead(Idle& idle, int frame_number, cv::Mat& frame);

    // The idle decoder of the clip that reaches the frame soonest, else none.
    std::unique_ptr<Idle> take(const std::string& key, int frame_number,
                               const std::vector<int>& keys);

    // What the pool knows of the clip, its key frames read once (outside
    // the lock) and remembered for the last few clips.
    std::shared_ptr<Clip> clip_of(const std::string& key, const std::string& path);

    std::mutex mutex_;
    std::list<std::unique_ptr<Idle>> idle_;  // most recently put back first
    std::list<std::shared_ptr<Clip>> indexed_;  // most recently used first
    std::atomic<std::size_t> opened_{0};
    std::atomic<std::size_t> moved_{0};
};

}  // namespace qm

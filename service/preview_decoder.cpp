/*
 * Serves single preview frames, where the costly part is the decoding before the wanted frame. A
 * request looks up the clip's key frames, takes an idle decoder out of the pool if one can reach
 * the frame, and tries the cheapest way first, falling back step by step to a newly opened OpenCV
 * capture. A decoder that delivered its frame goes back marked with the number of the frame after
 * it. The pool's mutex guards the two lists, each clip's own mutex guards its frame times and
 * look, and no method holds both at once.
 */
#include "service/preview_decoder.h"

#include <algorithm>
#include <future>
#include <utility>

#include "video/opencv_files.h"

namespace qm {

cv::Mat DecoderPool::read(const std::string& key, const std::string& path, int frame_number,
                          bool alpha) {
    if (alpha) return read_alpha(key, path, frame_number);
    // Holding a shared_ptr keeps the clip alive through this read even if other requests push it
    // out of the remembered list meanwhile.
    const std::shared_ptr<Clip> clip = clip_of(key, path);
    cv::Mat frame = read_with(*clip, key, path, frame_number);
    // Frame 0 comes only from OpenCV's decoders, read from the start.
    if (!frame.empty()) start_look(clip, path, frame_number == 0 ? frame : cv::Mat());
    return frame;
}

cv::Mat DecoderPool::read_alpha(const std::string& key, const std::string& path, int frame_number) {
    cv::Mat frame;
    if (frame_number < 0) return frame;
    // With no key frames passed, reaches() accepts only an idle decoder at most MAX_READ_AHEAD
    // frames before the wanted one.
    std::unique_ptr<Idle> idle = take(key, frame_number, {});
    if (idle && read_ahead(*idle, frame_number, frame)) {
        idle->next = frame_number + 1;
        put_back(std::move(idle));
        return frame;
    }
    idle.reset();
    opened_.fetch_add(1, std::memory_order_relaxed);
    std::unique_ptr<FrameDecoder> decoder = FrameDecoder::open_alpha(path, threads());
    if (!decoder) return frame;
    if (frame_number > 0) {
        // The clip's frame times, read once and kept as for clips without alpha.
        const std::optional<FrameTimes> times = times_through(*clip_of(key, path), path, frame_number);
        // A failed move may leave the decoder anywhere, so a new one decodes from the start. For
        // frame 100 it drops frames 0 to 99, and the read below then delivers 100.
        if (!times || !decoder->move_to(frame_number, *times)) {
            decoder = FrameDecoder::open_alpha(path, threads());
            for (int i = 0; decoder && i < frame_number; ++i)
                if (!decoder->grab()) return frame;
        }
    }
    if (!decoder || !decoder->read(frame) || frame.empty()) return {};
    put_back(key, std::move(decoder), frame_number + 1);
    return frame;
}

void DecoderPool::wait_for_looks() {
    // The shared pointers are copied under the lock and waited on without it, so requests go on
    // meanwhile and a clip dropped from the list stays alive until its look is done.
    std::vector<std::shared_ptr<Clip>> clips;
    {
        std::lock_guard lock(mutex_);
        clips.assign(indexed_.begin(), indexed_.end());
    }
    for (const auto& clip : clips)
        if (std::shared_future<bool> look = look_of(*clip); look.valid()) look.wait();
}

void DecoderPool::put_back(const std::string& key, std::unique_ptr<cv::VideoCapture> capture, int next) {
    put_back(std::make_unique<Idle>(Idle{key, std::move(capture), next}));
}

void DecoderPool::put_back(const std::string& key, std::unique_ptr<FrameDecoder> decoder, int next) {
    put_back(std::make_unique<Idle>(Idle{key, std::move(decoder), next}));
}

// Hands out a copy of the future so that callers wait with the clip's mutex free. The look takes
// that mutex to store the times, so waiting while holding it would never end.
std::shared_future<bool> DecoderPool::look_of(Clip& clip) {
    std::lock_guard lock(clip.mutex);
    return clip.like_opencv;
}

void DecoderPool::start_look(const std::shared_ptr<Clip>& clip, const std::string& path,
                       cv::Mat first) {
    if (clip->keys.empty()) return;
    // Held until the future is assigned. The task needs the same mutex to store its times, so it
    // cannot finish successfully before like_opencv is set.
    std::lock_guard lock(clip->mutex);
    if (clip->looked) return;
    clip->looked = true;
    // The clip outlives the task: its future, destroyed first, waits.
    clip->like_opencv = std::async(std::launch::async, [c = clip.get(), path,
                                                         given = std::move(first)]() mutable {
        // Let go of the frame when done: the task's state lasts as long
        // as the clip.
        const cv::Mat frame = std::move(given);
        const bool like = frame.empty() ? same_first_frame_as_opencv(path, 1)
                                        : gives_first_frame(path, frame, 1);
        if (!like) return false;
        std::optional<FrameTimes> times = read_frame_times(path, FIRST_TIMES);
        std::lock_guard lock(c->mutex);
        // Times already read further than this are kept, as replacing them with the shorter list
        // would make the next far move read the file again.
        if (c->times_asked < FIRST_TIMES) {
            c->times = std::move(times);
            c->times_asked = FIRST_TIMES;
        }
        return true;
    });
}

// Tries four ways in turn: the idle decoder moved on leaving frames out, a new decoder moved
// there, the idle decoder reading every frame between, and last a new capture that OpenCV
// positions. Each way that fails falls through to the next.
cv::Mat DecoderPool::read_with(Clip& clip, const std::string& key, const std::string& path,
                  int frame_number) {
    const std::vector<int>& keys = clip.keys;
    std::unique_ptr<Idle> idle = take(key, frame_number, keys);
    cv::Mat frame;
    if (idle && moving_on_pays(*idle, frame_number, keys)) {
        if (moved_on(clip, path, *idle, frame_number, frame)) {
            idle->next = frame_number + 1;
            put_back(std::move(idle));
            return frame;
        }
        idle.reset();  // where it stands is not known
    }
    if (leaving_out_pays(idle.get(), frame_number, keys)) {
        if (std::unique_ptr<FrameDecoder> decoder = moved_decoder(clip, path, frame_number)) {
            if (decoder->read(frame) && !frame.empty()) {
                // The idle decoder was not touched on this way, so it goes back still standing
                // before its old next frame.
                if (idle) put_back(std::move(idle));
                put_back(key, std::move(decoder), frame_number + 1);
                return frame;
            }
        }
    }
    if (idle && read_ahead(*idle, frame_number, frame)) {
        idle->next = frame_number + 1;
        put_back(std::move(idle));
        return frame;
    }
    idle.reset();  // a decoder that failed on the way is closed
    opened_.fetch_add(1, std::memory_order_relaxed);
    auto capture = open_capture(path);
    if (frame_number != 0) capture->set(cv::CAP_PROP_POS_FRAMES, frame_number);
    // A capture that delivers nothing is closed here and not pooled, so the next request starts
    // with a new one.
    if (!capture->read(frame) || frame.empty()) return {};
    // Where a decoder stands after a negative position is its own matter.
    if (frame_number >= 0) put_back(key, std::move(capture), frame_number + 1);
    return frame;
}

void DecoderPool::put_back(std::unique_ptr<Idle> idle) {
    std::vector<std::unique_ptr<Idle>> closed;  // closed outside the lock
    // Declared after the vector, the lock is released first, and the surplus decoders close once
    // other requests can use the pool again.
    std::lock_guard lock(mutex_);
    idle_.push_front(std::move(idle));
    while (idle_.size() > MAX_IDLE) {
        closed.push_back(std::move(idle_.back()));
        idle_.pop_back();
    }
}

bool DecoderPool::leaving_out_pays(const Idle* idle, int frame_number,
                             const std::vector<int>& keys) {
    if (keys.empty() || frame_number <= 0 || frame_number > MAX_LEFT_OUT_FRAME) return false;
    // Finds the last key frame at or before the wanted one. With keys 0 and 250 and frame 300,
    // from_key is 50. Without an idle decoder the way is also 50, and 100 < 150 says move. An idle
    // decoder at 270 has a way of 30, and 100 < 90 fails, so it decodes on.
    const auto after = std::upper_bound(keys.begin(), keys.end(), frame_number);
    const int key = after == keys.begin() ? 0 : *std::prev(after);
    const long long from_key = frame_number - key;
    const long long way = idle ? frame_number - idle->next : from_key;
    return way >= MIN_LEFT_OUT && 2 * from_key < 3 * way;
}

bool DecoderPool::moving_on_pays(const Idle& idle, int frame_number, const std::vector<int>& keys) {
    if (!std::holds_alternative<std::unique_ptr<FrameDecoder>>(idle.reader)) return false;
    if (frame_number > MAX_LEFT_OUT_FRAME || frame_number - idle.next < MIN_LEFT_OUT) return false;
    // A key frame exactly at idle.next does not count, as the decoder reads it next anyway. With
    // next 230, a key at 250 and frame 270, this answers false, and leaving_out_pays then favours
    // a new decoder starting from 250.
    const auto after = std::upper_bound(keys.begin(), keys.end(), idle.next);
    return after == keys.end() || *after > frame_number;
}

bool DecoderPool::moved_on(Clip& clip, const std::string& path, Idle& idle, int frame_number,
              cv::Mat& frame) {
    const std::optional<FrameTimes> times = times_through(clip, path, frame_number);
    // std::get throws if the reader is an OpenCV capture, so call this only after moving_on_pays
    // has accepted the decoder.
    auto& decoder = std::get<std::unique_ptr<FrameDecoder>>(idle.reader);
    if (!times || !decoder->move_to(frame_number, *times)) return false;
    moved_.fetch_add(1, std::memory_order_relaxed);
    return decoder->read(frame) && !frame.empty();
}

std::unique_ptr<FrameDecoder> DecoderPool::moved_decoder(Clip& clip, const std::string& path,
                                            int frame_number) {
    // Before the clip's first frame no look is under way, and the frame
    // is read as before; later a move waits for the look's answer.
    const std::shared_future<bool> look = look_of(clip);
    // get() blocks until the look is done, so an early long move may wait here. Calling it on a
    // future that was never set is undefined, hence valid() first.
    if (!look.valid() || !look.get()) return nullptr;
    const std::optional<FrameTimes> times = times_through(clip, path, frame_number);
    if (!times) return nullptr;
    std::unique_ptr<FrameDecoder> decoder = FrameDecoder::open(path, threads());
    if (!decoder || !decoder->move_to(frame_number, *times)) return nullptr;
    moved_.fetch_add(1, std::memory_order_relaxed);
    return decoder;
}

std::optional<FrameTimes> DecoderPool::times_through(Clip& clip, const std::string& path,
                                               int frame_number) {
    // Held while the file is read, so requests for the same clip at the same time read its times
    // once and the others find them stored.
    std::lock_guard lock(clip.mutex);
    // The packets up to 64 after the frame hold every frame up to it.
    const long long wanted = static_cast<long long>(frame_number) + 64;
    // For frame 2000 this asks for 2064 packets, more than the first 1024, and reads again; frame
    // 1990 then needs 2054 and uses what is stored. A failed read is remembered too and repeated
    // only for a larger number.
    if (clip.times_asked < wanted) {
        clip.times = read_frame_times(path, wanted);
        clip.times_asked = wanted;
    }
    if (!clip.times || !clip.times->steady_through(frame_number)) return std::nullopt;
    return clip.times;
}

bool DecoderPool::reaches(const Idle& idle, int frame_number, const std::vector<int>& keys) {
    if (frame_number < idle.next) return false;
    // With next at 100, frame 148 is 48 ahead and always accepted. Frame 149 is accepted only if
    // the keys are known and none lies in 101 to 149, and frame 401, 301 ahead, is refused.
    const int way = frame_number - idle.next;
    if (way <= MAX_READ_AHEAD) return true;
    if (way > MAX_DECODE_ON || keys.empty()) return false;
    const auto after = std::upper_bound(keys.begin(), keys.end(), idle.next);
    return after == keys.end() || *after > frame_number;
}

bool DecoderPool::read_ahead(Idle& idle, int frame_number, cv::Mat& frame) {
    return std::visit(
        [&](auto& reader) {
            // Runs no times when the decoder already stands before the frame. After a failure the
            // position is unknown, so callers close the decoder instead of putting it back.
            for (int i = idle.next; i < frame_number; ++i)
                if (!reader->grab()) return false;
            return reader->read(frame) && !frame.empty();
        },
        idle.reader);
}

std::unique_ptr<DecoderPool::Idle> DecoderPool::take(const std::string& key, int frame_number,
                           const std::vector<int>& keys) {
    std::lock_guard lock(mutex_);
    auto best = idle_.end();
    for (auto it = idle_.begin(); it != idle_.end(); ++it) {
        if ((*it)->key != key || !reaches(**it, frame_number, keys)) continue;
        // The furthest decoder that still reaches the frame has the fewest frames to drop. On a
        // tie the strict comparison keeps the one put back most recently.
        if (best == idle_.end() || (*it)->next > (*best)->next) best = it;
    }
    if (best == idle_.end()) return nullptr;
    std::unique_ptr<Idle> taken = std::move(*best);
    idle_.erase(best);
    return taken;
}

std::shared_ptr<DecoderPool::Clip> DecoderPool::clip_of(const std::string& key, const std::string& path) {
    {
        std::lock_guard lock(mutex_);
        for (auto it = indexed_.begin(); it != indexed_.end(); ++it)
            if ((*it)->key == key) {
                // splice relinks the node without copying it, and the iterator stays valid for the
                // return below.
                indexed_.splice(indexed_.begin(), indexed_, it);
                return *it;
            }
    }
    auto found = std::make_shared<Clip>();
    found->key = key;
    // A file that cannot be opened here leaves the keys empty, which turns off the look, new moved
    // decoders and decoding on beyond MAX_READ_AHEAD.
    if (std::optional<VideoPackets> packets = VideoPackets::open(path))
        found->keys = packets->indexed_key_frames();
    std::shared_ptr<Clip> dropped;  // let go outside the lock: it may wait for its look
    std::lock_guard lock(mutex_);
    indexed_.push_front(found);
    if (indexed_.size() > MAX_INDEXED) {
        dropped = std::move(indexed_.back());
        indexed_.pop_back();
    }
    return found;
}
}  // namespace qm

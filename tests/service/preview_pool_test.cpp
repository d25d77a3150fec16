// The previews' work is bounded: a few places for decoding and the chain,
// taken in order of arrival; requests beyond them wait, and none fails.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "service/config.h"
#include "service/work_slots.h"
#include "tests/support/media.h"
#include "tests/support/process.h"
#include "tests/support/service.h"

namespace qm::test {
namespace {
namespace fs = std::filesystem;
using nlohmann::json;

// Lets threads compete for places, first on WorkSlots directly and then through HTTP requests to a
// running service. wait_for is the shared way to wait: the order test uses it to line its waiters
// up one by one, the removed-clips test to poll jobs until they end. In the service tests each
// client thread writes its reply to its own element of a vector sized beforehand, so no lock is
// needed. The checks run on the main thread, after the joins.
template <class Pred>
void wait_for(Pred pred, const std::string& what) {
    // The 60 seconds turn an endless wait into an exception that names what never came.
    // steady_clock keeps the limit independent of changes to the wall clock.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // The condition is tried before the clock, so one that already holds returns at once. pred
    // runs again and again on the calling thread and must bear that.
    while (!pred()) {
        if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("never: " + what);
        std::this_thread::yield();
    }
}

TEST(WorkSlots, NeverMoreAtOnceThanThePlaces) {
    for (int places : {1, 2, 3}) {
        SCOPED_TRACE(places);
        WorkSlots slots(places);
        std::atomic<int> inside{0}, most{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < 12; ++t) {
            threads.emplace_back([&] {
                for (int i = 0; i < 200; ++i) {
                    // The slot lives to the end of the loop body, so the count goes up after the
                    // place is taken and down before it is given back. inside can therefore not
                    // exceed the number of places held.
                    const WorkSlots::Slot slot = slots.take();
                    const int now = ++inside;
                    int seen = most.load();
                    // Raises most to now without overwriting a larger value from another thread. A
                    // failed exchange reloads seen: with now at 2 and most at 1 it stores 2, but
                    // if another thread has stored 3 meanwhile, seen becomes 3 and the loop ends
                    // without a write.
                    while (now > seen && !most.compare_exchange_weak(seen, now)) {
                    }
                    // Giving up the processor while holding the place lets other threads overlap
                    // with this one, so that an excess would show.
                    std::this_thread::yield();
                    --inside;
                }
            });
        }
        for (auto& t : threads) t.join();
        // Only the upper limit is checked, since the scheduler need not let all places be in use
        // at one moment.
        EXPECT_LE(most.load(), places);
        EXPECT_EQ(inside.load(), 0);
    }
}

// (One place, so that each waiter notes its turn while it holds it.)
TEST(WorkSlots, WaitersAreServedInArrivalOrder) {
    WorkSlots slots(1);
    // The only place is taken before any waiter starts, so all five have to line up. The optional
    // lets the test give it back at a chosen moment instead of at the end of the scope.
    std::optional<WorkSlots::Slot> held(slots.take());
    std::mutex order_mutex;
    std::vector<int> order;
    std::vector<std::thread> waiters;
    for (int i = 0; i < 5; ++i) {
        waiters.emplace_back([&, i] {
            // slot is declared before lock and so destroyed after it: the place passes on only
            // once the number is noted. The order of the entries is thus the order of the turns.
            const WorkSlots::Slot slot = slots.take();
            std::lock_guard lock(order_mutex);
            order.push_back(i);
        });
        // The order in which threads start does not settle which reaches take() first, so each
        // must be seen in line before the next is started. For i = 2 the count must reach 3.
        wait_for([&] { return slots.waiting() == static_cast<std::uint64_t>(i + 1); },
                 "waiter " + std::to_string(i) + " in line");
    }
    held.reset();
    for (auto& t : waiters) t.join();
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
    EXPECT_EQ(slots.waiting(), 0u);
}

TEST(WorkSlots, DefaultPlacesFollowTheProcessors) {
    // The places equal the processors between a floor of 2 and a ceiling of 4: 1 gives 2, 3 gives
    // 3, 32 gives 4.
    const struct {
        unsigned processors;
        int places;
    } cases[] = {{1, 2}, {2, 2}, {3, 3}, {4, 4}, {8, 4}, {32, 4}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.processors);
        EXPECT_EQ(default_preview_workers(c.processors), c.places);
    }
}

// Many previews at once, of many settings: every one is answered, with the
// bytes it gets when asked alone.
TEST(PreviewPool, ManyPreviewsAtOnceAreAllAnswered) {
    TempDir media;
    make_clip(media / "clip.mp4", {.width = 160, .height = 120, .frames = 20});
    Service service;
    const std::string id = service.upload_ok(media / "clip.mp4", "clip.mp4")["upload_id"];
    const char* noises[] = {"none", "grain_fine", "static", "scanlines"};
    std::vector<std::string> paths;
    for (int i = 0; i < 40; ++i) {
        // The cycles of 20, 9 and 4 differ, so no two of the 40 queries are alike: i = 0 and i =
        // 20 share frame and noise type but have shift 1 and 3.
        paths.push_back("/preview?upload_id=" + id + "&frame=" + std::to_string(i % 20) +
                        "&shift=" + std::to_string(1 + i % 9) + "&noise_type=" + noises[i % 4] +
                        "&noise_intensity=0.3");
    }
    for (int i = 0; i < 4; ++i)
        paths.push_back("/preview_batch?upload_id=" + id + "&num_frames=8&region=" + std::to_string(10 + i));
    // The stream has to stay the last path, because the comparison at the end leaves out just the
    // last entry.
    paths.push_back("/preview_stream?upload_id=" + id + "&frame=12");

    std::vector<int> statuses(paths.size(), 0);
    std::vector<std::string> bodies(paths.size());
    std::vector<std::thread> clients;
    for (std::size_t i = 0; i < paths.size(); ++i) {
        clients.emplace_back([&, i] {
            auto res = service.client()->Get(paths[i]);
            // Without a reply the status stays 0, which the check after the joins reports with its
            // path.
            if (!res) return;
            statuses[i] = res->status;
            bodies[i] = res->body;
        });
    }
    for (auto& t : clients) t.join();
    for (std::size_t i = 0; i < paths.size(); ++i) {
        SCOPED_TRACE(paths[i]);
        EXPECT_EQ(statuses[i], 200);
        EXPECT_FALSE(bodies[i].empty());
    }
    // Alone, each request answers the same bytes (the stream's are compared
    // by its own tests).
    for (std::size_t i = 0; i + 1 < paths.size(); i += 5) {
        // Every fifth path is asked again, 0 to 40; index 40 is the first batch request, so both
        // routes are compared.
        SCOPED_TRACE(paths[i]);
        auto res = service.client()->Get(paths[i]);
        ASSERT_TRUE(res);
        EXPECT_TRUE(res->body == bodies[i]);
    }
}

// Clips removed behind the service's back, asked for by many requests at
// once: every decoder open fails together. Each request gets its error and
// the service stays up (OpenCV's fallback backends crash when two of them
// open at once).
TEST(PreviewPool, ManyRequestsForRemovedClipsAtOnceEachGetTheirError) {
    TempDir media;
    make_clip(media / "clip.mp4", {.width = 64, .height = 48, .frames = 5});
    Service service;
    std::vector<std::string> ids;
    for (int i = 0; i < 4; ++i) ids.push_back(service.upload_ok(media / "clip.mp4", "clip.mp4")["upload_id"]);
    // The service still knows the ids, so the requests get past the lookup: the errors expected
    // below come from decoding, not from an unknown upload.
    for (const auto& entry : fs::directory_iterator(service.uploads())) fs::remove(entry.path());

    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        struct Answer {
            int status = 0;
            std::string body;  // without a reply: why
        };
        // 24 previews over 4 ids make six for each clip; with one job for each id, 28 clients run
        // at once.
        std::vector<Answer> previews(24), jobs(ids.size());
        std::vector<std::thread> clients;
        for (std::size_t i = 0; i < previews.size(); ++i)
            clients.emplace_back([&, i] {
                auto res = service.client()->Get("/preview?upload_id=" + ids[i % ids.size()] +
                                                 "&frame=" + std::to_string(i % 5));
                previews[i] = res ? Answer{res->status, res->body} : Answer{0, httplib::to_string(res.error())};
            });
        for (std::size_t i = 0; i < jobs.size(); ++i)
            clients.emplace_back([&, i] {
                auto res = service.client()->Post("/process", json{{"upload_id", ids[i]}}.dump(),
                                                  "application/json");
                jobs[i] = res ? Answer{res->status, res->body} : Answer{0, httplib::to_string(res.error())};
            });
        for (auto& t : clients) t.join();
        for (const Answer& a : previews) {
            EXPECT_EQ(a.status, 400);
            EXPECT_EQ(a.body, json({{"error", "Cannot read frame"}}).dump());
        }
        for (const Answer& a : jobs) {
            // A job is accepted although its clip is gone. The failure shows only in its status,
            // hence the polling.
            ASSERT_EQ(a.status, 200) << a.body;
            const std::string job = json::parse(a.body)["job_id"];
            json status;
            wait_for(
                [&] {
                    auto res = service.client()->Get("/status/" + job);
                    // A poll without a reply counts as "not yet" and is repeated until wait_for
                    // gives up.
                    if (!res) return false;
                    status = json::parse(res->body);
                    return status["status"] != "queued" && status["status"] != "processing";
                },
                "the job " + job + " to end");
            EXPECT_EQ(status["status"], "error");
            EXPECT_EQ(status["message"], "Cannot open video");
        }
    }
    EXPECT_EQ(service.upload(media / "clip.mp4", "clip.mp4")->status, 200) << service.stderr_text();
}

}  // namespace
}  // namespace qm::test

// The records' JSON forms and the store's file handling, in process.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "service/record_store.h"
#include "service/records.h"
#include "tests/support/process.h"

namespace qm::test {
namespace {
namespace fs = std::filesystem;
using nlohmann::json;

// Checks the upload record's JSON conversion and the store's rows and file names without starting
// a service. The first test sends a record through both converters, then spoils the JSON member by
// member. The store tests each use their own temporary folder, and those that open a store hand it
// a string stream, so that silence or a single line can be asserted.
TEST(RecordJson, UploadsRoundTripAndToleratePartsTheyDoNotKnow) {
    UploadRecord record;
    record.path = "/data/uploads/x_input.mp4";
    record.total_frames = 240;
    record.width = 1920;
    record.height = 1080;
    record.source_name = "Beach Day";
    record.colour.matrix = 1;
    record.colour.full_range = true;
    record.colour.bit_depth = 10;
    record.colour.decode_error = {0.5, -0.25, 1.5};
    const UploadRecord back = upload_record_from_json(upload_record_json(record));
    EXPECT_EQ(back.path, record.path);
    EXPECT_EQ(back.total_frames, 240);
    EXPECT_EQ(back.source_name, "Beach Day");
    EXPECT_EQ(back.colour, record.colour);

    // Members of a later version are ignored; wrong or missing ones take
    // their defaults.
    json later = upload_record_json(record);
    later["alpha"] = true;
    later["kind"] = "image sequence";
    later["width"] = "wide";
    later.erase("height");
    later["colour"] = 7;
    const UploadRecord tolerant = upload_record_from_json(later);
    EXPECT_EQ(tolerant.path, record.path);
    EXPECT_EQ(tolerant.width, 0);
    EXPECT_EQ(tolerant.height, 0);
    EXPECT_EQ(tolerant.colour, SourceColour{});
}

TEST(RecordStore, RowsLastAndAreReadInOrder) {
    TempDir dir;
    const fs::path path = dir / "quivermark.db";
    std::ostringstream log;
    {
        RecordStore store(path, log);
        ASSERT_TRUE(store.on_disk());
        // "b" is put twice and must end as one row holding the second state and record. "a" is put
        // after it yet must come back first, in line with its lower number 1.
        store.put_job("b", "waiting", 2, {{"n", 2}});
        store.put_job("a", "complete", 1, {{"n", 1}});
        store.put_job("b", "running", 2, {{"n", 3}});
        store.put_upload("u", 3, {{"path", "/x"}});
        store.remove_job("missing");
    }
    // The first store is destroyed by now, so these rows can only come from the file.
    RecordStore store(path, log);
    const auto jobs = store.jobs();
    ASSERT_EQ(jobs.size(), 2u);
    EXPECT_EQ(jobs[0].id, "a");
    EXPECT_EQ(jobs[1].id, "b");
    EXPECT_EQ(jobs[1].state, "running");
    EXPECT_EQ(jobs[1].record, json({{"n", 3}}));
    EXPECT_EQ(store.uploads().at(0).record, json({{"path", "/x"}}));
    EXPECT_EQ(log.str(), "");
}

TEST(RecordStore, NoDatabaseWhereNoneCanBeMade) {
    TempDir dir;
    fs::create_directories(dir / "quivermark.db");  // a folder in its place
    std::ostringstream log;
    RecordStore store(dir / "quivermark.db", log);
    EXPECT_FALSE(store.on_disk());
    // With no database the put is accepted without an error, and nothing of it can be read back.
    store.put_upload("u", 1, json::object());
    EXPECT_TRUE(store.uploads().empty());
    const std::string said = log.str();
    EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
    EXPECT_NE(said.find("kept in memory only"), std::string::npos) << said;
}

TEST(RecordStore, DamagedNamesCarryTheTimeAndNeverReplaceAFile) {
    TempDir dir;
    // 1798925400 seconds after the epoch is 2027-01-02 21:30:00 UTC, hence 20270102T213000Z in the
    // name.
    const auto when = std::chrono::system_clock::time_point(std::chrono::seconds(1798925400));
    const fs::path first = damaged_database_name(dir / "quivermark.db", when);
    EXPECT_EQ(first, dir / "quivermark.db.damaged-20270102T213000Z");
    // An empty file is enough to take the name: the same second then gives the suffix -2.
    write_file(first, "");
    EXPECT_EQ(damaged_database_name(dir / "quivermark.db", when),
              dir / "quivermark.db.damaged-20270102T213000Z-2");
}

}  // namespace
}  // namespace qm::test

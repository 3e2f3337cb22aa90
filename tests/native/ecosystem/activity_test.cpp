// The activity view: receipts as this session shows them, and the other three parts in order.
#include <gmock/gmock.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <optional>
#include <thread>

#include "core/atomic_write.hpp"

#include "fixture.hpp"
#include "support/files.hpp"
#include "support/fresh_process.hpp"

namespace qd::ecosystem::testing {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// Stands for another run of the application: receipts that carry it don't belong to this process.
constexpr const char* foreign_session = "00000000-0000-4000-8000-000000000000";

class Activity : public EcosystemTest {};

TEST_F(Activity, NoHistoryGivesNoRunsAndTheOtherParts) {
  const Reply r = call("ecosystem_activity");
  ASSERT_TRUE(r.ok) << r.message;
  // Compared as text, so the empty defaults and the order of the members are both fixed.
  EXPECT_EQ(r.json_text,
            R"({"assistant":{"conversations":[]},"media":[],"runs":[],"social":{"accounts":[],"active":null,)"
            R"("enabled":false,"history":[],"paired":false,"running":false,"supported":false,"worker":null}})");
  host_.add("social-console");
  // The running flag follows the open console window: adding it to the host is enough to turn the
  // flag on.
  EXPECT_EQ(ok("ecosystem_activity")["social"]["running"], true);
}

TEST_F(Activity, ForeignRunningReceiptsShowInterruptedAndSessionsNeverShow) {
  std::vector<LocalRun> planted;
  // The order matters below: the running receipt is at index 0, the finished ones at 1 to 3, and
  // this session's own follows at 4.
  for (const char* status : {"running", "failed", "complete", "interrupted"}) {
    LocalRun foreign = valid_run("", status);
    foreign.session = foreign_session;
    foreign.summary = std::string("was ") + status;
    planted.push_back(foreign);
  }
  LocalRun own = valid_run("", "running");
  own.session = application_session_id();
  planted.push_back(own);
  ordered_json file = ordered_json::array();
  for (const auto& r : planted) file.push_back(local_run_to_json(r));
  // Kept so that the file can be compared byte for byte after the view has been asked.
  const std::string text = file.dump(2);
  plant_runs(text);

  const Reply reply = call("ecosystem_activity");
  ASSERT_TRUE(reply.ok) << reply.message;
  const json runs = json::parse(reply.json_text)["runs"];
  ASSERT_EQ(runs.size(), 5u);
  EXPECT_EQ(runs[0]["status"], "interrupted");
  // The stored summary "was running" gives way to the notice, while finished receipts keep theirs.
  EXPECT_EQ(runs[0]["summary"], interrupted_notice);
  for (std::size_t i = 1; i < 4; ++i) {
    EXPECT_EQ(runs[i]["status"], planted[i].status) << "a finished receipt is never changed";
    EXPECT_EQ(runs[i]["summary"], planted[i].summary);
  }
  EXPECT_EQ(runs[4]["status"], "running") << "this session's own run goes on";
  // The session is blanked for foreign and own receipts alike, so a reader can tell them apart by
  // status only.
  for (const auto& r : runs) EXPECT_EQ(r["session"], "");
  EXPECT_EQ(test::read_file(runs_file()), text) << "the view changes no file";
  // Looks in the raw reply because parsing into json sorts the keys and would hide a changed
  // order.
  EXPECT_NE(reply.json_text.find(R"({"id":")" + planted[0].id + R"(","title":)"), std::string::npos)
      << "receipts keep their member order";
}

// The receipt of a run this process recorded, read by a later process: a restart.
TEST_F(Activity, AfterARestartOwnRunningReceiptIsInterrupted) {
  const LocalRun run = valid_run("", "running");
  ASSERT_TRUE(call("record_local_run", {{"run", run_json(run)}}).ok);
  EXPECT_EQ(ok("ecosystem_activity")["runs"][0]["status"], "running");
  // The later process runs this test from its start in a test environment of its own; it is
  // pointed at this one's data folder and receipt, which it inherits through the environment.
  if (!std::getenv("QD_ECOSYSTEM_EARLIER_DATA")) {
    // Set by the first process only. The later one passes here too, and without the check it would
    // replace the inherited values with its own folder and receipt, and so test its own running
    // run. The parent folder is stored because XDG_DATA_HOME names the level above data_dir.
    env_.set("QD_ECOSYSTEM_EARLIER_DATA", data_dir().parent_path().string());
    env_.set("QD_ECOSYSTEM_EARLIER_RUN", run_json(run).dump());
  }
  test::in_fresh_process([&] {
    ::setenv("XDG_DATA_HOME", std::getenv("QD_ECOSYSTEM_EARLIER_DATA"), 1);
    // Decoded from the environment because the run made at the top of this process is a different
    // receipt, stored in its own folder.
    LocalRun update = decode_local_run(json::parse(std::getenv("QD_ECOSYSTEM_EARLIER_RUN"))).value();
    const json runs = ok("ecosystem_activity")["runs"];
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0]["id"], update.id);
    EXPECT_EQ(runs[0]["status"], "interrupted");
    EXPECT_EQ(runs[0]["summary"], interrupted_notice);
    update.status = "complete";
    // Even a plain step from running to complete is refused, since the receipt was recorded under
    // the earlier process's session.
    EXPECT_EQ(call("record_local_run", {{"run", run_json(update)}}).message, foreign_run_text);
  });
  // The interruption is worked out when the view is asked and isn't written back.
  EXPECT_EQ(json::parse(test::read_file(runs_file()))[0]["status"], "running") << "the file still says running";
}

// The view keeps what it last read; a file changed in place to other bytes of the same length
// must still be read afresh.
TEST_F(Activity, ChangedFileOfTheSameLengthIsReadAgain) {
  LocalRun run = valid_run("", "complete");
  run.summary = "first";
  plant_runs(ordered_json::array({local_run_to_json(run)}).dump(2));
  EXPECT_EQ(ok("ecosystem_activity")["runs"][0]["summary"], "first");
  // As long as "first", so the new file has the same size, and it's written at once, so its time
  // may hardly differ either.
  run.summary = "other";
  plant_runs(ordered_json::array({local_run_to_json(run)}).dump(2));
  EXPECT_EQ(ok("ecosystem_activity")["runs"][0]["summary"], "other");
  // The same number of spaces holds no JSON value, so the kept runs must give way to the recovery
  // message.
  plant_runs(std::string(ordered_json::array({local_run_to_json(run)}).dump(2).size(), ' '));
  EXPECT_EQ(refused("ecosystem_activity"), history_recovery_text);
}

// The view asks every few seconds: a history that stands as it was read is not read again, and
// any change of it (rewritten, rewritten in place with its old time, removed, damaged, mended)
// shows exactly what the file then holds.
TEST_F(Activity, UnchangedHistoryIsNotReadAgainAndEveryChangeIs) {
  const auto text_of = [](std::vector<LocalRun> runs) {
    ordered_json file = ordered_json::array();
    for (const auto& r : runs) file.push_back(local_run_to_json(r));
    return file.dump(2);
  };
  const auto summaries = [&] {
    std::vector<std::string> out;
    const json shown = ok("ecosystem_activity");
    for (const auto& r : shown["runs"]) out.push_back(r["summary"]);
    return out;
  };
  LocalRun a = valid_run("", "complete");
  a.summary = "first";
  LocalRun b = valid_run("", "failed");
  b.summary = "second";
  plant_runs(text_of({a, b}));
  // A stamp is trusted only once the file has stood for longer than a file system's time step.
  std::this_thread::sleep_for(std::chrono::milliseconds(2100));
  // The counter runs on through the whole process, so only its growth from here is compared.
  const std::uint64_t before = activity_history_reads();
  EXPECT_EQ(summaries(), (std::vector<std::string>{"first", "second"}));
  // The first ask reads the file, and the three after it must add nothing.
  EXPECT_EQ(activity_history_reads(), before + 1);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(summaries(), (std::vector<std::string>{"first", "second"}));
  EXPECT_EQ(activity_history_reads(), before + 1) << "an unchanged file is read once";

  struct Change {
    const char* name;
    std::function<void()> make;
    // An empty list differs from none: a removed file shows no runs, a damaged one is refused.
    std::optional<std::vector<std::string>> shown;  // none: the recovery message
  };
  const fs::path file = runs_file();
  // The rows build on each other and must run in this order. The changes to a last, so the final
  // row shows "fifth", which the second row gave it.
  const std::vector<Change> changes = {
      {"rewritten in place to as many bytes, its time set back",
       [&] {
         // Taken before the write, because afterwards the old times would be gone.
         struct stat st{};
         ASSERT_EQ(::stat(file.c_str(), &st), 0);
         // Five letters again, so the size stays the same.
         a.summary = "third";
         test::write_file(file, text_of({a, b}));
         // utimensat expects the access time first and the modification time second. With both set
         // back and the size equal, neither can reveal the rewrite. The change time still moves,
         // as this call can't set it back.
         const struct timespec times[2] = {st.st_atim, st.st_mtim};
         ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
       },
       std::vector<std::string>{"third", "second"}},
      {"rewritten through the atomic writer",
       [&] { a.summary = "fifth"; ASSERT_TRUE(write_private_atomic(file, text_of({a, b}))); },
       std::vector<std::string>{"fifth", "second"}},
      {"damaged", [&] { test::write_file(file, "[{"); }, std::nullopt},
      {"still damaged", [] {}, std::nullopt},
      {"mended", [&] { test::write_file(file, text_of({b})); }, std::vector<std::string>{"second"}},
      {"removed", [&] { fs::remove(file); }, std::vector<std::string>{}},
      {"back again", [&] { test::write_file(file, text_of({b, a})); }, std::vector<std::string>{"second", "fifth"}},
  };
  for (const auto& c : changes) {
    SCOPED_TRACE(c.name);
    c.make();
    // The second ask finds the file as the first left it, so an answer or failure kept from the
    // first must be right too.
    for (int ask = 0; ask < 2; ++ask) {
      if (c.shown) {
        EXPECT_EQ(summaries(), *c.shown);
      } else {
        EXPECT_EQ(refused("ecosystem_activity"), history_recovery_text);
      }
    }
  }
  const std::string last = test::read_file(file);
  EXPECT_EQ(last, text_of({b, a})) << "the view changes no file";
}

// Shows the order of gathering: run history, then media, then social. Each step below makes an
// earlier part fail while the later ones still fail, so the message tells which part was reached
// first.
TEST_F(Activity, FirstFailingPartEndsItWithNothingPartial) {
  int media_calls = 0;
  int social_calls = 0;
  bool media_fails = false;
  bool social_fails = false;
  // Holds the flags and counters by reference, so the test can switch a failure on later without
  // replacing the service.
  services.media_jobs = [&]() -> Result<ordered_json> {
    ++media_calls;
    if (media_fails) return fail("Could not read media history");
    return ordered_json::array({ordered_json{{"id", "j1"}, {"status", "processing"}}});
  };
  services.social_status = [&](AppHost&) -> Result<ordered_json> {
    ++social_calls;
    if (social_fails) return fail("Local publication state needs recovery; automatic publishing is paused.");
    return ordered_json{{"paired", true}};
  };
  // Returns plain text and not a Result, so a problem with the store travels as a member of the
  // section and doesn't end the call.
  services.assistant_section = [] {
    return json{{"conversations", json::array()},
                {"error", "Assistant history could not be read. Open Assistant for recovery details."}}
        .dump();
  };
  const json full = ok("ecosystem_activity");
  EXPECT_EQ(full["media"][0]["id"], "j1");
  EXPECT_EQ(full["social"]["paired"], true);
  EXPECT_EQ(full["assistant"]["error"], "Assistant history could not be read. Open Assistant for recovery details.")
      << "an unreadable assistant store is reported inside the result";

  social_fails = true;
  EXPECT_EQ(refused("ecosystem_activity"), "Local publication state needs recovery; automatic publishing is paused.");
  media_fails = true;
  // The counts are compared with their values just before the ask, since the earlier asks have
  // already raised them.
  const int social_before = social_calls;
  EXPECT_EQ(refused("ecosystem_activity"), "Could not read media history");
  EXPECT_EQ(social_calls, social_before) << "gathering stops at the first failure";
  // This isn't valid JSON, so the history fails first and neither media nor social, both still set
  // to fail, gives the message.
  plant_runs("[{]");
  const int media_before = media_calls;
  EXPECT_EQ(refused("ecosystem_activity"), history_recovery_text);
  EXPECT_EQ(media_calls, media_before);
}

}  // namespace
}  // namespace qd::ecosystem::testing

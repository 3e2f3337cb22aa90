// Run receipts: the record's strict reading, the checks of record_local_run, ownership, the
// history's bounds and the file it keeps.
#include <sys/stat.h>

#include <gmock/gmock.h>

#include <future>
#include <thread>

#include "core/uuid.hpp"
#include "fixture.hpp"
#include "support/files.hpp"

namespace qd::ecosystem::testing {
namespace {

using nlohmann::json;

// record() goes through the command as the app would, while stored() parses the file itself, so
// the tests check what is on disk and not only what was answered.
class Receipts : public EcosystemTest {
 protected:
  Reply record(const LocalRun& run) { return call("record_local_run", {{"run", run_json(run)}}); }
  json stored() { return json::parse(test::read_file(runs_file())); }
};

// Adds whole pieces, so a multi-byte character is never cut; n of 0 gives an empty string.
std::string repeat(std::string_view piece, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += piece;
  return out;
}

// `change` edits an otherwise valid receipt, so a refusal can only come from that edit. The
// lambdas capture nothing and therefore convert to a plain function pointer.
struct CheckCase {
  const char* name;
  void (*change)(LocalRun&);
  bool accepted;
};

// Lengths are counted in bytes, not characters: 167 characters of three bytes make 501, one over
// the title's 500. Several spellings of a UUID pass, but a misplaced hyphen or a leading blank
// does not. The status must match one of the known words exactly, including case.
TEST_F(Receipts, ChecksOfTheReceipt) {
  const std::vector<CheckCase> cases = {
      {"32 digits", [](LocalRun& r) { r.id = "0123456789abcdef0123456789abcdef"; }, true},
      {"hyphenated", [](LocalRun& r) { r.id = "01234567-89ab-cdef-0123-456789abcdef"; }, true},
      {"braces", [](LocalRun& r) { r.id = "{01234567-89ab-cdef-0123-456789abcdee}"; }, true},
      {"urn", [](LocalRun& r) { r.id = "urn:uuid:01234567-89ab-cdef-0123-456789abcded"; }, true},
      {"upper case", [](LocalRun& r) { r.id = "01234567-89AB-CDEF-0123-456789ABCDEC"; }, true},
      {"31 digits", [](LocalRun& r) { r.id = "0123456789abcdef0123456789abcde"; }, false},
      {"hyphen misplaced", [](LocalRun& r) { r.id = "0123456-789ab-cdef-0123-456789abcdef"; }, false},
      {"blank around", [](LocalRun& r) { r.id = " 01234567-89ab-cdef-0123-456789abcdef"; }, false},
      {"title of 500 bytes", [](LocalRun& r) { r.title = std::string(500, 't'); }, true},
      {"title of 167 three-byte characters", [](LocalRun& r) { r.title = repeat("\xE2\x82\xAC", 167); }, false},
      {"workspace of 4096 bytes", [](LocalRun& r) { r.workspace = std::string(4096, 'w'); }, true},
      {"workspace of 4097 bytes", [](LocalRun& r) { r.workspace = std::string(4097, 'w'); }, false},
      {"summary of 12000 bytes", [](LocalRun& r) { r.summary = std::string(12000, 's'); }, true},
      {"summary of 12001 bytes", [](LocalRun& r) { r.summary = std::string(12001, 's'); }, false},
      {"complete", [](LocalRun& r) { r.status = "complete"; }, true},
      {"failed", [](LocalRun& r) { r.status = "failed"; }, true},
      {"interrupted", [](LocalRun& r) { r.status = "interrupted"; }, true},
      {"done", [](LocalRun& r) { r.status = "done"; }, false},
      {"Running", [](LocalRun& r) { r.status = "Running"; }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LocalRun run = valid_run();
    c.change(run);
    // Taken for each case, so a refusal can be shown to leave the file byte for byte as the last
    // accepted receipt left it.
    const std::string before = test::read_file(runs_file());
    const Reply r = record(run);
    if (c.accepted) {
      EXPECT_TRUE(r.ok) << r.message;
      // The newest receipt is at index 0, and its id keeps the spelling that was sent, braces and
      // upper case included.
      EXPECT_EQ(stored()[0]["id"], run.id);
    } else {
      EXPECT_FALSE(r.ok);
      EXPECT_EQ(r.message, invalid_receipt_text);
      EXPECT_EQ(test::read_file(runs_file()), before);
    }
  }
}

// The caller's time and session are not believed: the recorder writes its own clock and this
// process's session id in their place.
TEST_F(Receipts, FirstRecordingMakesThePrivateFileAndReplacesTimeAndSession) {
  LocalRun run = valid_run();
  run.updated_at = 5;
  run.session = "someone else";
  // Read before the call, so it is a lower bound for the stored time; the 5 sent above would fall
  // far below it.
  const std::uint64_t before = now_ms();
  ASSERT_TRUE(record(run).ok);
  const json file = stored();
  ASSERT_EQ(file.size(), 1u);
  EXPECT_GE(file[0]["updatedAt"].get<std::uint64_t>(), before);
  EXPECT_EQ(file[0]["session"], application_session_id());
  EXPECT_EQ(file[0]["title"], run.title);
  const std::string text = test::read_file(runs_file());
  // rfind with position 0 can match only at the start, so this is a prefix check. The indentation
  // is that of dump(2).
  EXPECT_EQ(text.rfind("[\n  {\n    \"id\": ", 0), 0u) << "pretty-printed, members in record order:\n" << text;
  EXPECT_LT(text.find("\"title\""), text.find("\"workspace\""));
  EXPECT_LT(text.find("\"summary\""), text.find("\"updatedAt\""));
  struct stat st {};
  ASSERT_EQ(::stat(runs_file().c_str(), &st), 0);
  // 077 covers the group and other bits: 0600 leaves 0, while 0644 would leave 044.
  EXPECT_EQ(st.st_mode & 077, 0u) << "readable by its owner only";
}

// After two recordings the file holds second, first. Recording the first id again removes its old
// entry and puts the new one in front, giving first, second, still two entries.
TEST_F(Receipts, SameRunReplacesAndMovesToTheFront) {
  const LocalRun first = valid_run();
  const LocalRun second = valid_run();
  ASSERT_TRUE(record(first).ok);
  ASSERT_TRUE(record(second).ok);
  LocalRun done = first;
  done.status = "complete";
  done.summary = "Finished";
  ASSERT_TRUE(record(done).ok);
  const json file = stored();
  ASSERT_EQ(file.size(), 2u);
  EXPECT_EQ(file[0]["id"], first.id);
  EXPECT_EQ(file[0]["status"], "complete");
  EXPECT_EQ(file[1]["id"], second.id);
}

// A stored run may be changed only from the same workspace and by the session that recorded it.
// The two halves break one condition each, and both must leave the file untouched.
TEST_F(Receipts, AnotherProjectOrSessionMayNotChangeARun) {
  const LocalRun mine = valid_run();
  ASSERT_TRUE(record(mine).ok);
  LocalRun elsewhere = mine;
  elsewhere.workspace = "/home/user/other";
  const std::string before = test::read_file(runs_file());
  EXPECT_EQ(record(elsewhere).message, foreign_run_text);
  EXPECT_EQ(test::read_file(runs_file()), before);

  // Planted as if another process had recorded it, with the id and workspace unchanged so that
  // only the session differs.
  LocalRun earlier = valid_run();
  earlier.session = "00000000-0000-4000-8000-000000000000";
  plant_runs(ordered_json::array({local_run_to_json(earlier)}).dump(2));
  const std::string planted = test::read_file(runs_file());
  earlier.status = "complete";
  // The receipt sent carries the same session text as the stored one and is still refused: the
  // owner is compared with this process's session, not with what the caller claims.
  EXPECT_EQ(record(earlier).message, foreign_run_text);
  EXPECT_EQ(test::read_file(runs_file()), planted);
}

// Recordings 0 to 200 make 201 and the limit is 200. The front is therefore ids[200], and ids[0]
// has gone, which leaves ids[1] at the back.
TEST_F(Receipts, TheTwoHundredAndFirstDropsTheOldest) {
  std::vector<std::string> ids;
  for (int i = 0; i < 201; ++i) {
    LocalRun run = valid_run();
    ids.push_back(run.id);
    ASSERT_TRUE(record(run).ok) << i;
  }
  const json file = stored();
  ASSERT_EQ(file.size(), 200u);
  EXPECT_EQ(file.front()["id"], ids.back());
  EXPECT_EQ(file.back()["id"], ids[1]);
}

// A history file of exactly `size` bytes: one receipt padded with blanks after the array.
std::string history_of_size(std::size_t size) {
  LocalRun run = valid_run("", "complete");
  run.session = "00000000-0000-4000-8000-000000000000";
  std::string text = ordered_json::array({local_run_to_json(run)}).dump(2);
  // `size` must be at least the length of the text, since the unsigned difference would otherwise
  // wrap to a huge count. Blanks after the array are valid JSON whitespace, so the padding changes
  // the size but not the content.
  text.append(size - text.size(), ' ');
  return text;
}

// The limit is inclusive. At exactly the limit the planted receipt is read and the new one joins
// it, giving two. One byte more refuses both recording and listing, and the file is not shortened
// or rewritten.
TEST_F(Receipts, FileOfFourMebibytesIsReadOneByteMoreIsNot) {
  plant_runs(history_of_size(max_history_bytes));
  EXPECT_TRUE(record(valid_run()).ok);
  EXPECT_EQ(stored().size(), 2u);

  const std::string too_large = history_of_size(max_history_bytes + 1);
  plant_runs(too_large);
  EXPECT_EQ(record(valid_run()).message, history_too_large_text);
  EXPECT_EQ(refused("ecosystem_activity"), history_too_large_text);
  EXPECT_EQ(test::read_file(runs_file()), too_large);
}

// One unreadable entry refuses the whole history, for recording as well as for listing. Nothing is
// repaired or overwritten, so the damaged text is still there to recover from.
TEST_F(Receipts, DamagedFilesNeedRecoveryAndStayAsTheyWere) {
  const LocalRun run = valid_run();
  json eighth = run_json(run);
  // The record has seven known members; this adds an unknown one.
  eighth["kind"] = "agent";
  // Written as raw text, because a json object cannot hold the same key twice.
  const std::string duplicate =
      R"([{"id":")" + run.id + R"(","id":")" + run.id + R"(","title":"t","workspace":"w","status":"running","summary":"s"}])";
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"an eighth member", json::array({eighth}).dump()},
      {"a member twice", duplicate},
      {"a required member missing", R"([{"id":"x","title":"t","workspace":"w","status":"running"}])"},
      {"a member of another type", R"([{"id":"x","title":"t","workspace":"w","status":"running","summary":3}])"},
      {"not an array", R"({"runs":[]})"},
      {"not JSON", "[{"},
      {"invalid UTF-8", "[\"\xFF\"]"},
  };
  for (const auto& [name, text] : cases) {
    SCOPED_TRACE(name);
    plant_runs(text);
    EXPECT_EQ(record(valid_run()).message, history_recovery_text);
    EXPECT_EQ(refused("ecosystem_activity"), history_recovery_text);
    EXPECT_EQ(test::read_file(runs_file()), text);
  }
  // The reader takes the array form too, and does not check the limits.
  plant_runs(R"([["not-a-uuid","t","w","whatever","s",1,"other"]])");
  // The seven values are taken in record order, so index 3 is the status; neither the odd id nor
  // the unknown status is refused on reading.
  EXPECT_EQ(ok("ecosystem_activity")["runs"][0]["status"], "whatever");
}

// A folder at that path makes the file operation itself fail. The caller gets the system's error,
// not the recovery text, and the folder is left in place.
TEST_F(Receipts, FolderInThePlaceOfTheFileIsTheSystemsError) {
  std::filesystem::create_directories(runs_file());
  const std::string message = refused("record_local_run", {{"run", run_json(valid_run())}});
  EXPECT_THAT(message, ::testing::HasSubstr("os error"));
  EXPECT_TRUE(std::filesystem::is_directory(runs_file()));
}

// The run is raw JSON because a LocalRun could not express a missing, extra or wrongly typed
// member.
struct ArgumentCase {
  const char* name;
  json run;
  bool accepted;
};

// As an object the run needs five members, while updatedAt and session may be absent or null. As
// an array it needs exactly seven values, so six or eight are refused.
TEST_F(Receipts, ArgumentIsReadStrictly) {
  const LocalRun run = valid_run();
  json eighth = run_json(run);
  eighth["kind"] = "agent";
  json missing = run_json(run);
  missing.erase("summary");
  json wrong = run_json(run);
  // The time is unsigned, so a negative number is refused when the argument is read.
  wrong["updatedAt"] = -1;
  json bare = run_json(run);
  bare.erase("updatedAt");
  bare.erase("session");
  json nulls = run_json(run);
  nulls["updatedAt"] = nullptr;
  nulls["session"] = nullptr;
  // The accepted array has an id of its own. The two accepted objects before it record run.id in
  // another workspace, so reusing that id with workspace "w" would be refused as a foreign run.
  const std::vector<ArgumentCase> cases = {
      {"an eighth member", eighth, false},
      {"a required member missing", missing, false},
      {"a negative time", wrong, false},
      {"a number for a text", {{"id", run.id}, {"title", 1}, {"workspace", "w"}, {"status", "running"}, {"summary", ""}}, false},
      {"six values", json::array({run.id, "t", "w", "running", "s", 0}), false},
      {"eight values", json::array({run.id, "t", "w", "running", "s", 0, "", ""}), false},
      {"a text", "run", false},
      {"without the optional members", bare, true},
      {"optional members null", nulls, true},
      {"seven values", json::array({new_uuid_v4(), "t", "w", "running", "s", 0, ""}), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Reply r = call("record_local_run", {{"run", c.run}});
    EXPECT_EQ(r.ok, c.accepted) << r.message;
    if (!c.accepted) {
      // These fail while the argument is being read, and the message names the argument and the
      // command. A run that reads well but breaks a limit gets invalid_receipt_text instead.
      EXPECT_THAT(r.message, ::testing::StartsWith("invalid args `run` for command `record_local_run`: "));
    }
  }
  EXPECT_THAT(call("record_local_run", {{"run", eighth}}).message, ::testing::HasSubstr("unknown field `kind`"));
  EXPECT_THAT(call("record_local_run", json::object()).message, ::testing::HasSubstr("missing required key run"));
}

// Recording reads and rewrites up to 4 MiB and flushes it to disk: never on the thread that
// delivers the call, which is the GTK thread in the app.
TEST_F(Receipts, RecordingRunsOffTheCallingThread) {
  // invoke is used directly below, past call_as, so the commands must be registered by hand.
  install();
  std::promise<std::thread::id> answered_on;
  ASSERT_TRUE(dispatcher_.invoke("record_local_run", {{"run", run_json(valid_run())}}, main_caller(),
                                 [&](Reply r) {
                                   EXPECT_TRUE(r.ok) << r.message;
                                   answered_on.set_value(std::this_thread::get_id());
                                 }));
  // get() blocks until the callback has set the value, which keeps the locals it captured by
  // reference alive long enough.
  EXPECT_NE(answered_on.get_future().get(), std::this_thread::get_id());
}

// The window label stays "main" and only the page differs, so the label alone does not admit a
// caller. The refusal comes before anything is written: no file appears.
TEST_F(Receipts, OnlyTheMainWindowRecords) {
  CallContext other = main_caller();
  other.page_url = "https://elsewhere.example/";
  const Reply r = call_as("record_local_run", {{"run", run_json(valid_run())}}, other);
  EXPECT_EQ(r.message, "Open this action in Drelvaunt.");
  EXPECT_FALSE(std::filesystem::exists(runs_file()));
}

// Receipts as large as the checks allow, of text that the file's JSON escapes six bytes for one:
// without a bound the history outgrows its own read limit after a few dozen of them and every
// later recording is refused.
TEST_F(Receipts, MaximalEscapeHeavyReceiptsKeepTheHistoryReadable) {
  std::string last;
  for (int i = 0; i < 200; ++i) {
    LocalRun run = valid_run();
    run.title = std::string(max_title_bytes, '\x01');
    run.workspace = std::string(max_workspace_bytes, '\x02');
    run.summary = std::string(max_summary_bytes, '\x1f');
    last = run.id;
    const Reply r = record(run);
    ASSERT_TRUE(r.ok) << "recording " << i << ": " << r.message;
  }
  EXPECT_LE(std::filesystem::file_size(runs_file()), max_history_bytes);
  const json activity = ok("ecosystem_activity");
  ASSERT_FALSE(activity["runs"].empty());
  EXPECT_EQ(activity["runs"][0]["id"], last);
  // Whole receipts are dropped to make room; the text of a kept one is not cut.
  EXPECT_EQ(activity["runs"][0]["summary"], std::string(max_summary_bytes, '\x1f'));
}

// A quote takes two bytes in JSON and \x01 takes six, so the summaries alternate between 24000 and
// 72000 bytes. Two neighbours need over 96000, so fewer than 88 receipts fit in 4 MiB and some of
// the 100 must go.
TEST(ReceiptText, EncodingKeepsWithinTheLimitExactly) {
  // Receipts whose sizes make the bound fall between two of them, checked against the real text.
  std::vector<LocalRun> runs;
  for (int i = 0; i < 100; ++i) {
    LocalRun r = valid_run();
    r.summary = std::string(max_summary_bytes, i % 2 ? '\x01' : '"');
    runs.push_back(r);
  }
  // encode_activity_runs shortens the list it is given to what it wrote, so it gets a copy and
  // `runs` stays whole for the comparison.
  std::vector<LocalRun> kept = runs;
  const std::string text = encode_activity_runs(kept);
  EXPECT_LE(text.size(), max_history_bytes);
  // Strictly fewer, which proves that the bound took effect and also keeps the kept.size() + 1
  // below within `runs`.
  ASSERT_LT(kept.size(), runs.size());
  // The kept receipts plus the next one in order. If these fitted too, the encoder would have
  // stopped too early.
  std::vector<LocalRun> one_more(runs.begin(), runs.begin() + static_cast<long>(kept.size()) + 1);
  ordered_json array = ordered_json::array();
  for (const auto& r : one_more) array.push_back(local_run_to_json(r));
  EXPECT_GT(array.dump(2).size(), max_history_bytes) << "no receipt was dropped that would have fitted";
  ordered_json kept_array = ordered_json::array();
  for (const auto& r : kept) kept_array.push_back(local_run_to_json(r));
  EXPECT_EQ(text, kept_array.dump(2)) << "the writer's own pretty form";
  std::vector<LocalRun> none;
  EXPECT_EQ(encode_activity_runs(none), "[]");
}

// The history's writer stands in for the JSON library's pretty printer, so each text must come out
// as the library writes it, or be refused as the library refuses it.
TEST(ReceiptText, EveryTextIsWrittenAsTheJsonLibraryWritesIt) {
  // All 32 control characters from 0 to 0x1f in one text, NUL included.
  std::string every_control;
  for (char c = 0; c < 0x20; ++c) every_control += c;
  // The text with a NUL is given its length, as a plain literal would end at that byte. The byte
  // order mark is a literal of its own because a hex escape would otherwise swallow the "b" of
  // "bom" as another digit.
  const std::string texts[] = {
      every_control,
      std::string("a\0b", 3),
      "\x7f",
      "\"quoted\" \\ back\\slash / slash",
      "\b\f\n\r\t\v",
      "line\xE2\x80\xA8separator\xE2\x80\xA9paragraph",
      "\xEF\xBB\xBF" "bom \xEF\xBF\xBD replacement \xEF\xBF\xBF noncharacter",
      "\xF0\x9F\x98\x80 \xF4\x8F\xBF\xBF last scalar",
      "\xC2\x80\xC2\x9F C1 controls",
      "e\xCC\x81 combining",
      // Not UTF-8: a stray continuation byte, overlong forms, an encoded surrogate, a value past
      // U+10FFFF, bytes that never occur, sequences cut short at the end and in the middle.
      "\x80",
      "ok \xBF",
      "\xC0\xAF",
      "\xC1\xBF",
      "\xE0\x80\xAF",
      "\xF0\x80\x80\xAF",
      "\xED\xA0\x80",
      "\xED\xBF\xBF",
      "\xF4\x90\x80\x80",
      "\xF5\x80\x80\x80",
      "\xFE",
      "\xFF",
      "cut \xE2\x82",
      "cut \xC3",
      "a\xC3(b",
      "\xF0\x9F\x98 x",
  };
  // Gives the text and an empty error, or an empty text and the exception's message. One
  // comparison of the pairs then covers both outcomes, so the writer must also refuse with the
  // library's exact words.
  auto library_text = [](const LocalRun& run) -> std::pair<std::string, std::string> {
    try {
      return {ordered_json::array({local_run_to_json(run)}).dump(2), ""};
    } catch (const nlohmann::json::type_error& e) {
      return {"", e.what()};
    }
  };
  auto writer_text = [](const LocalRun& run) -> std::pair<std::string, std::string> {
    // A fresh list for each text, since the encoder may change the one it is given.
    std::vector<LocalRun> runs{run};
    try {
      return {encode_activity_runs(runs), ""};
    } catch (const nlohmann::json::type_error& e) {
      return {"", e.what()};
    }
  };
  // Pointers to members let each text be tried in all six string fields; the name is used only for
  // the trace.
  const std::pair<const char*, std::string LocalRun::*> fields[] = {
      {"id", &LocalRun::id},           {"title", &LocalRun::title},     {"workspace", &LocalRun::workspace},
      {"status", &LocalRun::status},   {"summary", &LocalRun::summary}, {"session", &LocalRun::session},
  };
  int refused = 0;
  for (const auto& text : texts) {
    for (const auto& [name, field] : fields) {
      SCOPED_TRACE(std::string(name) + " = " + ::testing::PrintToString(text));
      LocalRun run = valid_run();
      run.session = "s";
      // The brackets put ordinary bytes on both sides of the text, so the writer has to handle the
      // change between plain and special bytes in both directions.
      run.*field = "<" + text + ">";
      const auto expected = library_text(run);
      EXPECT_EQ(writer_text(run), expected);
      if (!expected.second.empty()) ++refused;
    }
  }
  // Sixteen texts are not UTF-8 and each is tried in six fields, which makes 96. Without this
  // count the test would also pass if both sides accepted a bad text.
  EXPECT_EQ(refused, 16 * 6) << "each text that is not UTF-8 was refused by the library";
}

// Eight threads ask at about the same time. Comparing addresses rather than texts shows that all
// got the same object, and the pattern fixes the version digit 4 and a variant digit of 8, 9, a or
// b.
TEST(SessionId, IsOneVersionFourIdForTheProcess) {
  std::vector<std::thread> threads;
  // Sized before the threads start and never resized, so each thread can write its own element
  // without a lock. The joins come before any element is read.
  std::vector<const std::string*> seen(8);
  for (std::size_t i = 0; i < seen.size(); ++i) threads.emplace_back([&, i] { seen[i] = &application_session_id(); });
  for (auto& t : threads) t.join();
  for (const auto* s : seen) EXPECT_EQ(s, seen[0]);
  EXPECT_THAT(*seen[0], ::testing::MatchesRegex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"));
}

}  // namespace
}  // namespace qd::ecosystem::testing

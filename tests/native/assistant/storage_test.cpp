// Conversation files: what a listing shows, what it leaves alone, the limits, and the owner rule.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <thread>

#include "core/uuid.hpp"
#include "fixture.hpp"
#include "support/files.hpp"
#include "workspace/workspace_store.hpp"

namespace qd::assistant::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::put_file;
using test::read_file;

// A conversation whose compact JSON is exactly `bytes` long, padded in one message's text.
Conversation conversation_of_size(std::size_t bytes) {
  Conversation c = byok_conversation({turn("user", "")});
  // The measurement is taken with empty text, so every letter added afterwards grows the encoding
  // by exactly one byte, as 'a' needs no JSON escape. If the bare encoding were 300 bytes, a
  // request for 1,000 would add 700 letters. The size asked for must be at least the bare size, or
  // the unsigned subtraction wraps round to a huge count.
  const std::size_t bare = encode_conversation(c).dump().size();
  c.messages[0].content = std::string(bytes - bare, 'a');
  return c;
}

// The return type needs the word struct because the function ::stat has the same name. A failed
// call is recorded but does not end the test, and the caller then gets a zeroed record.
struct stat stat_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st;
}

// The file is exactly as it was: same bytes, same inode, same modification time.
void expect_untouched(const fs::path& p, const std::string& bytes, const struct stat& before) {
  EXPECT_EQ(read_file(p), bytes) << p;
  const struct stat now = stat_of(p);
  EXPECT_EQ(now.st_ino, before.st_ino) << p;
  EXPECT_EQ(now.st_mtim.tv_sec, before.st_mtim.tv_sec) << p;
  EXPECT_EQ(now.st_mtim.tv_nsec, before.st_mtim.tv_nsec) << p;
}

using Storage = AssistantTest;

// The events the page got after the first `from`.
std::vector<std::string> after(const std::vector<std::string>& events, std::size_t from) {
  // The clamp keeps the start iterator inside the vector: with three events, a start of 2 gives
  // the last one, and a start of 5 gives an empty result instead of reading past the end.
  return {events.begin() + static_cast<std::ptrdiff_t>(std::min(from, events.size())), events.end()};
}

// One file that cannot be used costs the user none of the others: it is left out of the list and
// named to the page, while send and stop on it give the recovery message; nothing touches it.
TEST_F(Storage, ACorruptFileIsLeftOutReportedAndNeverTouched) {
  const Conversation good = byok_conversation({turn("user", "hi"), turn("assistant", "hello")});
  plant(good);
  const std::string broken_id = new_uuid_v4();
  // The text stops inside the title string, with no closing quote or brace, so it starts like a
  // real conversation with a valid id and yet cannot be parsed.
  const std::string broken = R"({"id":")" + broken_id + R"(","title":"half a file)";
  put_file(file_of(broken_id), broken);
  const struct stat before = stat_of(file_of(broken_id));

  const std::string recovery = "Conversation needs recovery; its file has been preserved.";
  const std::string notice = "assistant-storage-error:" + recovery + " (" + file_of(broken_id).string() + ")";
  // The second round shows that neither the good result nor the failure of the first changes the
  // next answer: the broken file must be reported again, not remembered and passed over in
  // silence.
  for (int i = 0; i < 2; ++i) {
    json list = ok("assistant_list");
    ASSERT_EQ(list.size(), 1u) << "listed on every call";
    EXPECT_EQ(list[0]["id"], good.id);
  }
  EXPECT_EQ(events_seen(), (std::vector<std::string>{notice, notice})) << "reported on every listing";
  EXPECT_EQ(refused("assistant_send", {{"conversationId", broken_id}, {"message", "hi"}, {"requestId", new_uuid_v4()}}),
            recovery);
  EXPECT_EQ(refused("assistant_stop", {{"conversationId", broken_id}}), recovery);
  expect_untouched(file_of(broken_id), broken, before);
  // The two names are the good file and the broken one. A backup or a repaired copy would make it
  // three.
  EXPECT_EQ(test::names_in(store_dir()).size(), 2u) << "nothing written beside it";

  // The activity view shows the readable one and says there is more to recover.
  const json section = json::parse(assistant_activity_section());
  ASSERT_EQ(section["conversations"].size(), 1u);
  EXPECT_EQ(section["conversations"][0]["id"], good.id);
  EXPECT_EQ(section["error"], "Assistant history could not be read. Open Assistant for recovery details.");

  // Moved away by hand, nothing more is reported.
  fs::remove(file_of(broken_id));
  // Earlier notices stay in the event list, so the count is taken here and the check below looks
  // past it, at what this one listing adds.
  const std::size_t told = events_seen().size();
  json list = ok("assistant_list");
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["id"], good.id);
  EXPECT_TRUE(after(events_seen(), told).empty());
  EXPECT_FALSE(json::parse(assistant_activity_section()).contains("error"));
}

// A listing keeps what it parsed while a file stays as it was; a file edited in place, even to the
// same size, is read again, and one that breaks fails the listing at once.
TEST_F(Storage, AFileChangedByHandIsReadAgain) {
  Conversation c = byok_conversation({turn("user", "first text")});
  plant(c);
  EXPECT_EQ(ok("assistant_list")[0]["messages"][0]["content"], "first text");
  // Nothing changed between these two calls, so this one may be answered from what the first
  // parsed, and the text must be the same either way.
  EXPECT_EQ(ok("assistant_list")[0]["messages"][0]["content"], "first text");

  std::this_thread::sleep_for(std::chrono::milliseconds(30));  // past the file system's time step
  std::string text = read_file(file_of(c.id));
  const auto at = text.find("first text");
  ASSERT_NE(at, std::string::npos);
  // Both texts are ten bytes long, so neither the size nor the inode gives the edit away. The
  // modification time is what differs, which is why the wait above comes before the write.
  text.replace(at, 10, "other text");
  test::write_file(file_of(c.id), text);  // in place: same inode, same size
  EXPECT_EQ(ok("assistant_list")[0]["messages"][0]["content"], "other text");

  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  // The opening brace becomes a bracket while the closing brace stays, which is invalid JSON of
  // unchanged length. Once more the time alone tells that the file is different.
  text.replace(0, 1, "[");
  test::write_file(file_of(c.id), text);
  // The command itself still succeeds. The list is empty because the sole file is unreadable, and
  // the version parsed a moment ago must not be served in its place.
  EXPECT_TRUE(ok("assistant_list").empty());
  ASSERT_FALSE(events_seen().empty());
  EXPECT_EQ(events_seen().back(), "assistant-storage-error:Conversation needs recovery; its file has been preserved. (" +
                                      file_of(c.id).string() + ")");
}

TEST_F(Storage, SizeLimitsOfFilesAndSaves) {
  // Read: exactly 4 MiB is read, one byte more is refused.
  const Conversation at_limit = conversation_of_size(4'194'304);
  plant(at_limit);
  // This guards the premise of the test: the file must hold the compact encoding with nothing
  // added, since even a trailing newline would put it over the limit.
  ASSERT_EQ(fs::file_size(file_of(at_limit.id)), 4'194'304u);
  json list = ok("assistant_list");
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["id"], at_limit.id);

  const Conversation over = conversation_of_size(4'194'305);
  plant(over);
  const std::string over_bytes = read_file(file_of(over.id));
  const struct stat before = stat_of(file_of(over.id));
  list = ok("assistant_list");
  ASSERT_EQ(list.size(), 1u) << "the one at the limit is still listed";
  EXPECT_EQ(list[0]["id"], at_limit.id);
  // A single event in the whole list also proves that the earlier listing, with just the file at
  // the limit, reported nothing.
  EXPECT_EQ(events_seen(), std::vector<std::string>{"assistant-storage-error:Conversation exceeds the supported size. (" +
                                                    file_of(over.id).string() + ")"});
  EXPECT_EQ(refused("assistant_stop", {{"conversationId", over.id}}), "Conversation exceeds the supported size.");
  expect_untouched(file_of(over.id), over_bytes, before);
  // The oversized file goes away here so that the count of names further down can be exactly one.
  fs::remove(file_of(over.id));

  // Save: an encoding one byte past 4 MiB writes nothing and keeps the last good file.
  std::lock_guard store(conversation_store_lock());
  // The store's lock, taken just above, is held until the test ends, so both saves and the reads
  // between them happen under it.
  const std::string kept = read_file(file_of(at_limit.id));
  Conversation grown = at_limit;
  // One more letter makes the encoding 4,194,305 bytes. The refusal has its own wording, different
  // from the one for a file that is too large to read.
  grown.messages[0].content += "b";
  EXPECT_EQ(error_of(save_conversation(grown)), "Conversation is full. Start a new conversation.");
  EXPECT_EQ(read_file(file_of(at_limit.id)), kept);
  EXPECT_EQ(test::names_in(store_dir()).size(), 1u) << "no temporary file left";
  Conversation same_size = at_limit;
  // Swapping the last letter changes the content but not the length, so this save is exactly at
  // the limit and must go through. It also shows that the refused save did not block later ones.
  same_size.messages[0].content.back() = 'c';
  ASSERT_TRUE(save_conversation(same_size));
  EXPECT_EQ(stored(at_limit.id), same_size);
}

TEST_F(Storage, ATurnLeftRunningListsInterruptedWhileTheFileKeepsIt) {
  // Turns 1 and 3 are the unfinished ones, one in each of the two unfinished states. Turn 0 is
  // complete and serves as the control that a listing leaves finished turns alone.
  Conversation c = byok_conversation({turn("user", "one"), turn("assistant", "partial", MessageStatus::Running),
                                      turn("user", "two"), turn("assistant", "", MessageStatus::Stopping)});
  // A progress text of its own lets the test tell a replaced progress from one that was empty to
  // begin with.
  c.messages[1].progress = "Connecting…";
  plant(c);
  const std::string bytes = read_file(file_of(c.id));
  const struct stat before = stat_of(file_of(c.id));

  json listed = ok("assistant_list")[0]["messages"];
  const std::string previous = std::string(interrupted_progress);
  EXPECT_EQ(listed[0]["status"], "complete");
  EXPECT_EQ(listed[1]["status"], "interrupted");
  EXPECT_EQ(listed[1]["progress"], previous);
  EXPECT_EQ(listed[1]["content"], "partial");
  EXPECT_EQ(listed[3]["status"], "interrupted");
  EXPECT_EQ(listed[3]["progress"], previous);
  // The interrupted status exists in the answer alone. Writing it back during a listing would
  // change the bytes, and this check would fail.
  expect_untouched(file_of(c.id), bytes, before);

  // While its response runs, a turn shows as it is.
  active_requests().insert(c.id, std::make_shared<std::atomic<bool>>(false));
  // The entry is keyed by conversation, not by turn, so a single one keeps both unfinished turns
  // as they are stored.
  listed = ok("assistant_list")[0]["messages"];
  // The entry is removed before the checks, so a failed expectation cannot leave the conversation
  // marked as active.
  active_requests().erase(c.id);
  EXPECT_EQ(listed[1]["status"], "running");
  EXPECT_EQ(listed[1]["progress"], "Connecting…");
  EXPECT_EQ(listed[3]["status"], "stopping");
}

TEST_F(Storage, StrayEntries) {
  const Conversation c = byok_conversation();
  plant(c);
  // These names probe how the extension is judged. To std::filesystem a name that is just ".json"
  // has a stem and no extension, "a.JSON" differs by case, and "b.json.bak" has the extension
  // ".bak".
  put_file(store_dir() / "x.txt", "notes");
  put_file(store_dir() / ".json", "{}");
  put_file(store_dir() / "a.JSON", "{}");
  put_file(store_dir() / "b.json.bak", "{}");
  fs::create_directories(store_dir() / "sub");
  EXPECT_EQ(ok("assistant_list").size(), 1u) << "entries without the extension json are passed over";

  EXPECT_TRUE(host_.events().empty());

  // A stray name with the extension json, or a folder named like a conversation, is passed over
  // and reported, and the conversation is listed all the same.
  const std::string folder = new_uuid_v4() + ".json";
  struct Case {
    fs::path entry;
    std::string notice;
  } cases[] = {
      {store_dir() / "notes.json", "Conversation needs recovery; its file has been preserved."},
      {store_dir() / folder, "Could not read conversation"},
  };
  for (const auto& c_ : cases) {
    SCOPED_TRACE(c_.entry);
    // The folder fails when it is read as a file, while "{}" reads well and is valid JSON but
    // lacks the keys of a conversation. That is why the two cases expect different notices.
    if (c_.entry.filename() == folder) fs::create_directories(c_.entry);
    else put_file(c_.entry, "{}");
    const std::size_t told = events_seen().size();
    json list = ok("assistant_list");
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0]["id"], c.id);
    EXPECT_EQ(after(events_seen(), told), std::vector<std::string>{"assistant-storage-error:" + c_.notice + " (" + c_.entry.string() + ")"});
    // Each entry is removed before the next case, so every listing meets one stray at a time and
    // must add exactly one notice. The folder is empty, which lets fs::remove delete it.
    fs::remove(c_.entry);
  }
}

// Every entry counts toward the limit of creation, whatever it is.
TEST_F(Storage, CreationStopsAtOneHundredEntries) {
  fs::create_directories(store_dir());
  // 97 notes and one folder make 98 entries, none of them a conversation. The two creations that
  // follow bring the total to 99 and then 100, and the third finds the folder full.
  for (int i = 0; i < 97; ++i) put_file(store_dir() / ("note-" + std::to_string(i) + ".txt"), "x");
  fs::create_directories(store_dir() / "a-folder");
  ASSERT_TRUE(call("assistant_create", {{"route", "byok"}, {"workspaceId", nullptr}}).ok);  // 99 entries
  ASSERT_TRUE(call("assistant_create", {{"route", "byok"}}).ok);                             // 100 entries
  EXPECT_EQ(refused("assistant_create", {{"route", "byok"}}),
            "Conversation limit reached. Continue an existing conversation or contact support to archive local "
            "history.");
  // The count stands at 100 after the refusal, so the limit is checked before a file is written.
  EXPECT_EQ(test::names_in(store_dir()).size(), 100u);
}

TEST_F(Storage, CreateMakesAFreshConversation) {
  WorkspaceDefinition w;
  w.id = "ws-1";
  w.name = "Harbour site";
  // The project is placed straight into the state. The request carries its id alone, and the name
  // stored with the conversation has to be looked up here.
  state_.workspaces->items.push_back(w);
  // The clock is read before the call, so the stamp of the new conversation can be equal to it but
  // never earlier.
  const auto before = assistant_now_ms();
  json made = ok("assistant_create", {{"route", "byok"}, {"workspaceId", "ws-1"}});
  ASSERT_TRUE(made.is_object());
  const std::string id = made["id"];
  // Both sides go through nlohmann::json, which sorts object keys, so this compares values and not
  // the order. The order is checked further down on the raw bytes of the file.
  EXPECT_EQ(made.dump(), json::parse(read_file(file_of(id))).dump()) << "answered as stored";
  Conversation c = stored(id);
  EXPECT_TRUE(parse_uuid(c.id));
  EXPECT_EQ(c.title, "New conversation");
  EXPECT_EQ(c.route, "byok");
  EXPECT_EQ(c.workspace_id, "ws-1");
  EXPECT_EQ(c.workspace_name, "Harbour site");
  EXPECT_TRUE(c.messages.empty());
  EXPECT_GE(c.updated_at, before);
  EXPECT_EQ(c.owner, "byok-local");
  // The opening brace, the quoted id key, the colon and the quote of its value make seven
  // characters. A different first key or a space after the colon would break the match.
  EXPECT_EQ(read_file(file_of(id)).substr(0, 7), R"({"id":")") << "keys in their order, compact";
  EXPECT_TRUE(host_.events().empty()) << "creation announces nothing";

  EXPECT_EQ(refused("assistant_create", {{"route", "elsewhere"}}), "Unknown Assistant route.");
}

TEST_F(Storage, AnUnknownProjectWritesNothing) {
  // The project is looked up before the storage folder is made, so a refused request leaves no
  // trace on disk.
  EXPECT_EQ(refused("assistant_create", {{"route", "byok"}, {"workspaceId", "no-such-project"}}), "Project not found");
  EXPECT_FALSE(fs::exists(store_dir())) << "not even the folder";
}

TEST_F(Storage, NewestFirstEqualTimesKeepListingOrderAndOldFilesRead) {
  // The times 100, 300, 200 and 200 must list as 300, 200, 200, 100. They are planted in another
  // order, so the order of writing cannot pass for sorting.
  Conversation older = byok_conversation({}, 100);
  Conversation newer = byok_conversation({}, 300);
  Conversation tie_a = byok_conversation({}, 200);
  Conversation tie_b = byok_conversation({}, 200);
  for (const auto* c : {&older, &newer, &tie_a, &tie_b}) plant(*c);
  // A file written before workspaceId existed reads as no project.
  std::string text = read_file(file_of(older.id));
  const auto at = text.find(R"("workspaceId":null,)");
  ASSERT_NE(at, std::string::npos);
  // The trailing comma is erased with the key, which keeps the rest valid JSON. The missing key is
  // then the one difference from a current file.
  text.erase(at, std::string(R"("workspaceId":null,)").size());
  test::write_file(file_of(older.id), text);

  json list = ok("assistant_list");
  ASSERT_EQ(list.size(), 4u);
  EXPECT_EQ(list[0]["id"], newer.id);
  EXPECT_EQ(list[3]["id"], older.id);
  EXPECT_TRUE(list[3]["workspaceId"].is_null());
  // The two of equal age in the order the folder lists them.
  std::vector<std::string> folder_order;
  // The standard leaves the order of a directory iterator open, so the test asks the folder
  // instead of assuming the order of planting. The listing has to keep that order for equal times,
  // as a stable sort does.
  for (const auto& e : fs::directory_iterator(store_dir())) {
    const std::string stem = e.path().stem().string();
    if (stem == tie_a.id || stem == tie_b.id) folder_order.push_back(stem);
  }
  EXPECT_EQ(list[1]["id"], folder_order[0]);
  EXPECT_EQ(list[2]["id"], folder_order[1]);

  // Without an owner a file is unreadable.
  text = read_file(file_of(newer.id));
  // The owner is the last key, so its leading comma is removed with it and the text stays valid
  // JSON. The file fails for the missing owner, not for its syntax.
  text.replace(text.find(R"(,"owner":"byok-local")"), std::string(R"(,"owner":"byok-local")").size(), "");
  test::write_file(file_of(newer.id), text);
  const std::size_t told = events_seen().size();
  list = ok("assistant_list");
  ASSERT_EQ(list.size(), 3u) << "the others are listed";
  // With the newest file left out, the two of equal age move up to places 0 and 1, and the oldest
  // is now at 2.
  EXPECT_EQ(list[2]["id"], older.id);
  EXPECT_EQ(after(events_seen(), told),
            std::vector<std::string>{"assistant-storage-error:Conversation needs recovery; its file has been preserved. (" +
                                     file_of(newer.id).string() + ")"});
}

TEST_F(Storage, RecordsReadStrictly) {
  const Conversation c = byok_conversation({turn("user", "hi")});
  const std::string good = encode_conversation(c).dump();
  // The unedited text must be readable, or the refusals below would prove nothing about the edits.
  EXPECT_TRUE(parse_conversation(good));
  struct Case {
    const char* name;
    std::string from;
    std::string to;
    bool readable;
  } cases[] = {
      {"unknown keys are passed over", R"("title":)", R"("extra":[1,{"a":2}],"title":)", true},
      {"a key given twice", R"("title":)", R"("title":"x","title":)", false},
      {"updatedAt negative", R"("updatedAt":1000)", R"("updatedAt":-1)", false},
      {"updatedAt as text", R"("updatedAt":1000)", R"("updatedAt":"1000")", false},
      {"a status of no kind", R"("status":"complete")", R"("status":"done")", false},
      {"an asset without url", R"("assets":[])", R"("assets":[{"kind":"image"}])", false},
      {"a turn without progress", R"(,"progress":"")", "", false},
      {"workspaceId a number", R"("workspaceId":null)", R"("workspaceId":7)", false},
      {"workspaceId left out", R"("workspaceId":null,)", "", true},
  };
  // Each case changes the first match in a fresh copy of the good text, so no edit carries over
  // into the next. A pattern that is not found ends the test, since an unchanged text would make a
  // case that expects success pass for nothing.
  for (const auto& t : cases) {
    std::string text = good;
    const auto at = text.find(t.from);
    ASSERT_NE(at, std::string::npos) << t.name;
    text.replace(at, t.from.size(), t.to);
    EXPECT_EQ(parse_conversation(text).has_value(), t.readable) << t.name << ": " << text;
  }
}

TEST_F(Storage, AReplacedTurnIsStampedSavedAndAnnounced) {
  // The time of 5 lies far in the past, so any stamp from the current clock is greater, and the
  // check below can tell that the update set it.
  Conversation c = byok_conversation({turn("user", "hi"), turn("assistant", "", MessageStatus::Running)}, 5);
  plant(c);
  // A copy of the stored turn keeps its id, and with it the update finds the record to replace.
  Message reply = c.messages[1];
  reply.content = "done";
  reply.status = MessageStatus::Complete;
  ASSERT_TRUE(update_stored_message(host_, c.id, reply));
  // This name hides the helper function of the same name for the rest of the test, so new events
  // are counted directly here.
  Conversation after = stored(c.id);
  EXPECT_EQ(after.messages[1], reply);
  EXPECT_GT(after.updated_at, 5u);
  EXPECT_EQ(events_seen(), std::vector<std::string>{"assistant-changed:" + c.id});

  // This turn was never part of the conversation, so there is no record to replace. It must not be
  // appended instead, and neither a write nor an announcement may follow.
  Message stranger = turn("assistant", "x");
  const std::string bytes = read_file(file_of(c.id));
  EXPECT_EQ(error_of(update_stored_message(host_, c.id, stranger)), "Response record missing");
  EXPECT_EQ(read_file(file_of(c.id)), bytes);
  EXPECT_EQ(host_.events().size(), 1u);
  // A malformed id and a well-formed id without a file give different answers, so the form is
  // checked before the store is searched.
  EXPECT_EQ(error_of(update_stored_message(host_, "not-an-id", reply)), "Invalid conversation ID");
  EXPECT_EQ(error_of(update_stored_message(host_, new_uuid_v4(), reply)), "Conversation not found");
}

TEST_F(Storage, FolderProblems) {
  // A file where the folder should be.
  put_file(data_dir() / "assistant", "not a folder");
  // A directory cannot be made where a file has the name. Listing reports this too instead of
  // answering with an empty list, which would look like lost history.
  EXPECT_EQ(refused("assistant_list"), "Could not create conversation storage");
  EXPECT_EQ(refused("assistant_create", {{"route", "byok"}}), "Could not create conversation storage");
}

// The page's request ids and message texts, checked before anything is read.
TEST_F(Storage, SendChecksItsArgumentsFirst) {
  const Conversation c = byok_conversation();
  plant(c);
  const std::string too_long(24'001, 'a');
  const std::string longest(24'000, 'a');
  struct Case {
    std::string message;
    std::string request_id;
    std::string expected;
  } cases[] = {
      {"", new_uuid_v4(), "Write a message up to 24,000 bytes."},
      {" \t\n\xE2\x80\x83", new_uuid_v4(), "Write a message up to 24,000 bytes."},  // an em space too
      {too_long, new_uuid_v4(), "Write a message up to 24,000 bytes."},
      {"hi", "not-a-request-id", "Invalid request ID"},
      {"hi", "", "Invalid request ID"},
  };
  // The rows cover both sides of the text rule: nothing or blanks alone, Unicode blanks included,
  // and 24,001 bytes, one over the limit. The id and the conversation are valid wherever the
  // message is at fault, so each answer has one cause.
  for (const auto& t : cases)
    EXPECT_EQ(refused("assistant_send", {{"conversationId", c.id}, {"message", t.message}, {"requestId", t.request_id}}),
              t.expected);
  EXPECT_EQ(refused("assistant_send", {{"conversationId", "x"}, {"message", "hi"}, {"requestId", new_uuid_v4()}}),
            "Invalid conversation ID");
  EXPECT_EQ(
      refused("assistant_send", {{"conversationId", new_uuid_v4()}, {"message", "hi"}, {"requestId", new_uuid_v4()}}),
      "Conversation not found");
  // None of the refused sends may have left a turn behind, so the stored conversation still equals
  // the one that was planted.
  EXPECT_EQ(stored(c.id), c);
  EXPECT_TRUE(host_.events().empty());
  // 24,000 bytes exactly is a message.
  ASSERT_TRUE(call("assistant_send", {{"conversationId", c.id}, {"message", longest}, {"requestId", new_uuid_v4()}}).ok);
  // The command answers while the response is still running. Waiting here lets that work finish
  // before the file is read.
  wait_idle();
  EXPECT_EQ(stored(c.id).messages[0].content, longest);
  // Arguments are decoded before the body runs; a missing one is named.
  Reply missing = call("assistant_send", {{"conversationId", c.id}, {"message", "hi"}});
  EXPECT_EQ(missing.message,
            "invalid args `requestId` for command `assistant_send`: command assistant_send missing required key "
            "requestId");
}

TEST_F(Storage, RequestIdReuseWritesNothing) {
  const std::string rid = new_uuid_v4();
  Conversation c = byok_conversation({turn("user", "hello there", MessageStatus::Complete, rid),
                                      turn("assistant", "hi", MessageStatus::Complete, rid)});
  plant(c);
  const std::string bytes = read_file(file_of(c.id));
  const struct stat before = stat_of(file_of(c.id));

  // A repeat with the same id and the same text counts as the same send: it succeeds and hands
  // back the stored conversation without adding turns. One changed character makes it a conflict,
  // as the next call shows.
  json again = ok("assistant_send", {{"conversationId", c.id}, {"message", "hello there"}, {"requestId", rid}});
  EXPECT_EQ(again.dump(), json::parse(bytes).dump()) << "the stored conversation, unchanged";
  EXPECT_EQ(refused("assistant_send", {{"conversationId", c.id}, {"message", "hello there!"}, {"requestId", rid}}),
            "This request ID was already used with another message.");
  // The same text with another id is a new send; an assistant turn's id does not count as used.
  expect_untouched(file_of(c.id), bytes, before);
  EXPECT_TRUE(host_.events().empty());
  // The fake service was never contacted, so a repeated send does not start a second response
  // either.
  EXPECT_EQ(fake_->request_count(), 0u);
}

TEST_F(Storage, TheTitleIsTheFirstSeventyCharactersOfTheFirstMessage) {
  const Conversation c = byok_conversation();
  plant(c);
  std::string text = "  ";  // leading blanks belong to it
  // The first of each pair takes two bytes and the second four, so a cut counted in bytes would
  // end at a different place, perhaps within a character.
  for (int i = 0; i < 40; ++i) text += "\xC3\xA9\xF0\x9F\x98\x80";  // é😀, 80 characters in all
  send_and_wait(c.id, text);
  std::string expected = "  ";
  // Two blanks and 34 pairs make 2 + 68 = 70 characters, which are 2 + 34 × 6 = 206 bytes.
  for (int i = 0; i < 34; ++i) expected += "\xC3\xA9\xF0\x9F\x98\x80";
  EXPECT_EQ(stored(c.id).title, expected);
  send_and_wait(c.id, "a later message");
  EXPECT_EQ(stored(c.id).title, expected) << "set once";

  const Conversation short_one = byok_conversation();
  plant(short_one);
  send_and_wait(short_one.id, "Short");
  // A text under 70 characters becomes the title whole, with no padding or mark of a cut.
  EXPECT_EQ(stored(short_one.id).title, "Short");
}

TEST_F(Storage, ASendAppendsTwoTurns) {
  const Conversation c = byok_conversation({}, 1);
  plant(c);
  const std::string rid = new_uuid_v4();
  Reply answer = call("assistant_send", {{"conversationId", c.id}, {"message", " as typed "}, {"requestId", rid}});
  ASSERT_TRUE(answer.ok) << answer.message;
  // Records keep their documented key order on the wire.
  const auto ordered = nlohmann::ordered_json::parse(answer.json_text);
  std::vector<std::string> keys, turn_keys;
  for (const auto& [k, v] : ordered.items()) keys.push_back(k);
  for (const auto& [k, v] : ordered["messages"][1].items()) turn_keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "title", "route", "workspaceId", "workspaceName", "messages",
                                            "updatedAt", "owner"}));
  EXPECT_EQ(turn_keys,
            (std::vector<std::string>{"id", "requestId", "role", "content", "status", "progress", "assets"}));
  json sent = json::parse(answer.json_text);
  ASSERT_EQ(sent["messages"].size(), 2u);
  const json& user = sent["messages"][0];
  const json& reply = sent["messages"][1];
  // The id is random, so it is taken from the answer itself and checked on its own below.
  // Comparing whole dumps also proves that the turn has no further keys and that the blanks around
  // the text are kept.
  EXPECT_EQ(user.dump(), json({{"assets", json::array()}, {"content", " as typed "}, {"id", user["id"]},
                               {"progress", ""}, {"requestId", rid}, {"role", "user"}, {"status", "complete"}})
                             .dump());
  EXPECT_EQ(reply["requestId"], rid);
  EXPECT_EQ(reply["role"], "assistant");
  EXPECT_EQ(reply["content"], "");
  // This reads the answer and not the file, so it shows the reply as it was when the command
  // returned, however fast the response finishes.
  EXPECT_EQ(reply["status"], "running");
  EXPECT_EQ(reply["progress"], "Connecting…");
  EXPECT_NE(user["id"], reply["id"]);
  EXPECT_TRUE(parse_uuid(user["id"].get<std::string>()));
  EXPECT_GT(sent["updatedAt"].get<std::uint64_t>(), 1u);
  // The response still runs in the background, so the test waits for it before its fixture is
  // taken down.
  wait_idle();
}

TEST_F(Storage, OneHundredMessagesEndAConversation) {
  std::vector<Message> turns;
  // 49 pairs are 98 messages. The next send adds a question and its reply, which makes exactly
  // 100, and the one after it has no room left.
  for (int i = 0; i < 49; ++i) {
    turns.push_back(turn("user", "q"));
    turns.push_back(turn("assistant", "a"));
  }
  const Conversation c = byok_conversation(turns);
  plant(c);
  send_and_wait(c.id, "the fiftieth");
  EXPECT_EQ(stored(c.id).messages.size(), 100u);
  const std::string bytes = read_file(file_of(c.id));
  EXPECT_EQ(refused("assistant_send", {{"conversationId", c.id}, {"message", "one more"}, {"requestId", new_uuid_v4()}}),
            "Start a new conversation to continue.");
  // The refusal comes before anything is stored, so the full conversation keeps its bytes.
  EXPECT_EQ(read_file(file_of(c.id)), bytes);
}

}  // namespace
}  // namespace qd::assistant::testing

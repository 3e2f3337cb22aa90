// The listing keeps each file's parsed and encoded forms while the file stays the same. Whatever
// happens to the folder, a listing from what it kept must equal one read afresh, and a page that
// names the listing it shows gets "unchanged" exactly when nothing it shows has changed.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/uuid.hpp"
#include "fixture.hpp"
#include "support/files.hpp"

namespace qd::assistant::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

using ListingCache = AssistantTest;

// What one listing showed: its answer and the notices it pushed.
struct Seen {
  json answer;
  std::vector<std::string> notices;
};

// Replaces a file the way the atomic writer does (a new inode renamed over it), with the old
// file's modification time, as a rewrite within one step of the file system's clock would leave it.
void rename_over_keeping_time(const fs::path& file, const std::string& bytes) {
  struct stat old {};
  ASSERT_EQ(::stat(file.c_str(), &old), 0);
  const fs::path temporary = file.string() + ".tmp";
  test::put_file(temporary, bytes);
  const timespec times[2] = {old.st_atim, old.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, temporary.c_str(), times, 0), 0);
  fs::rename(temporary, file);
}

TEST_F(ListingCache, AKeptListingEqualsAFreshOneAfterEachChange) {
  struct Case {
    const char* name;
    std::function<void(std::vector<Conversation>&)> change;
    std::function<void(std::vector<Conversation>&)> prepare = {};  // before the first listing
  };
  // Where a linked conversation's file lies, outside the folder.
  const fs::path elsewhere = store_dir().parent_path() / "kept-elsewhere.json";
  // The planted conversations: two plain ones and one whose reply was left running.
  auto planted = [] {
    return std::vector<Conversation>{
        byok_conversation({turn("user", "first"), turn("assistant", "one")}, 3000),
        byok_conversation({turn("user", "second"), turn("assistant", "two")}, 2000),
        byok_conversation({turn("user", "third"), turn("assistant", "half", MessageStatus::Running)}, 1000),
    };
  };
  const Case cases[] = {
      {"rewritten to the same size within one clock step",
       [this](std::vector<Conversation>& cs) {
         Conversation c = cs[0];
         c.messages[1].content = "One";
         const std::string bytes = encode_conversation(c).dump();
         ASSERT_EQ(bytes.size(), encode_conversation(cs[0]).dump().size());
         rename_over_keeping_time(file_of(c.id), bytes);
       }},
      {"saved by the program", [](std::vector<Conversation>& cs) {
         Conversation c = cs[1];
         c.title = "Retitled";
         ASSERT_TRUE(save_conversation(c));
       }},
      {"removed", [this](std::vector<Conversation>& cs) { fs::remove(file_of(cs[1].id)); }},
      {"added", [this](std::vector<Conversation>&) {
         plant(byok_conversation({turn("user", "new")}, 2500));
       }},
      {"damaged", [this](std::vector<Conversation>& cs) {
         const std::string bytes = test::read_file(file_of(cs[0].id));
         rename_over_keeping_time(file_of(cs[0].id), bytes.substr(0, bytes.size() - 1) + "]");
       }},
      {"damaged, then put right again", [this](std::vector<Conversation>& cs) {
         const std::string bytes = test::read_file(file_of(cs[0].id));
         test::put_file(file_of(cs[0].id), "{");
         ASSERT_FALSE(ok("assistant_list").empty());
         rename_over_keeping_time(file_of(cs[0].id), bytes);
       }},
      {"its response registered as running", [](std::vector<Conversation>& cs) {
         active_requests().insert(cs[2].id, std::make_shared<std::atomic<bool>>(false));
       }},
      // The folder hears nothing of a change made where a link in it points.
      {"a linked file replaced where it lies",
       [&](std::vector<Conversation>& cs) {
         Conversation c = cs[1];
         c.messages[1].content = "Two";
         rename_over_keeping_time(elsewhere, encode_conversation(c).dump());
       },
       [&](std::vector<Conversation>& cs) {
         fs::remove(file_of(cs[1].id));
         test::put_file(elsewhere, encode_conversation(cs[1]).dump());
         fs::create_symlink(elsewhere, file_of(cs[1].id));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(store_dir());
    fs::create_directories(store_dir());
    std::vector<Conversation> cs = planted();
    for (const auto& conversation : cs) plant(conversation);
    if (c.prepare) c.prepare(cs);
    // A response registered before the change is over after it, so that both kinds are kept.
    if (std::string(c.name) != "its response registered as running")
      active_requests().insert(cs[2].id, std::make_shared<std::atomic<bool>>(false));
    ok("assistant_list");
    const json before = ok("assistant_list", {{"known", ""}});
    ASSERT_TRUE(before.contains("listing")) << before.dump();
    (void)assistant_activity_section();
    if (std::string(c.name) != "its response registered as running") active_requests().erase(cs[2].id);
    ok("assistant_list");  // both forms of each file are kept now
    (void)assistant_activity_section();

    c.change(cs);
    auto listing = [&](const json& args) {
      const std::size_t from = events_seen().size();
      Seen seen{ok("assistant_list", args), {}};
      const auto events = events_seen();
      seen.notices.assign(events.begin() + static_cast<std::ptrdiff_t>(from), events.end());
      return seen;
    };
    const Seen kept = listing(json::object());
    const std::string kept_activity = assistant_activity_section();
    const Seen named = listing({{"known", before["listing"]}});
    forget_listed_files();
    const Seen fresh = listing(json::object());
    const std::string fresh_activity = assistant_activity_section();
    active_requests().erase(cs[2].id);

    EXPECT_EQ(kept.answer, fresh.answer);
    EXPECT_EQ(kept_activity, fresh_activity) << "the activity view from kept entries";
    EXPECT_EQ(kept.notices, fresh.notices);
    EXPECT_FALSE(named.answer.contains("unchanged")) << "a changed listing is sent";
    EXPECT_EQ(named.answer["conversations"], fresh.answer);
    EXPECT_NE(named.answer["listing"], before["listing"]);
  }
}

TEST_F(ListingCache, AnUnchangedListingIsAnsweredByItsDigest) {
  plant(byok_conversation({turn("user", "hi"), turn("assistant", "hello")}, 2000));
  plant(byok_conversation({turn("user", "more")}, 1000));

  const json plain = ok("assistant_list");
  ASSERT_TRUE(plain.is_array()) << "without a digest the answer is the list itself";
  const json first = ok("assistant_list", {{"known", ""}});
  ASSERT_TRUE(first["listing"].is_string());
  EXPECT_EQ(first["conversations"], plain);
  EXPECT_FALSE(first.contains("unchanged"));

  const json again = ok("assistant_list", {{"known", first["listing"]}});
  EXPECT_EQ(again, (json{{"listing", first["listing"]}, {"unchanged", true}}));
  // A digest of some other listing gets the list.
  const json other = ok("assistant_list", {{"known", "0000000000000000"}});
  EXPECT_EQ(other["conversations"], plain);
  EXPECT_EQ(other["listing"], first["listing"]);
  // The same files read afresh give the same digest: it is taken from what is listed.
  forget_listed_files();
  EXPECT_EQ(ok("assistant_list", {{"known", first["listing"]}}), again);
  EXPECT_FALSE(refused("assistant_list", {{"known", 5}}).empty()) << "a digest is text";
}

TEST_F(ListingCache, AnUnchangedFileIsEncodedOnce) {
  Conversation c = byok_conversation({turn("user", "hi"), turn("assistant", "hello")});
  plant(c);
  auto texts = [] {
    std::vector<std::shared_ptr<const std::string>> out;
    auto listed = list_shared_conversations([&](const ListedConversation& l) { out.push_back(encoded_listed(l).text); });
    EXPECT_TRUE(listed);
    return out;
  };
  const auto first = texts();
  const auto second = texts();
  ASSERT_EQ(first.size(), 1u);
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(first[0].get(), second[0].get()) << "the text written once is the one listed again";
  EXPECT_EQ(*first[0], encode_conversation(c).dump());

  // The activity view's entry likewise: written once, then shared by every later section.
  std::shared_ptr<ListedForms> forms;
  const std::string section = assistant_activity_section();
  ASSERT_TRUE(list_shared_conversations([&](const ListedConversation& l) { forms = l.forms; }));
  ASSERT_TRUE(forms && forms->activity_as_stored);
  const std::string* entry = forms->activity_as_stored.get();
  EXPECT_EQ(assistant_activity_section(), section);
  EXPECT_EQ(forms->activity_as_stored.get(), entry);

  c.title = "Changed";
  ASSERT_TRUE(save_conversation(c));
  const auto third = texts();
  ASSERT_EQ(third.size(), 1u);
  EXPECT_EQ(*third[0], encode_conversation(c).dump());
  EXPECT_NE(assistant_activity_section(), section) << "a saved change is in the activity view";
}

}  // namespace
}  // namespace qd::assistant::testing

/*
 * Tests the device state document and the pairing token kept apart from it in the OS vault. A test
 * usually plants raw text, calls storage_get, storage_set or storage_remove, and then compares the
 * file's exact text, which shows both what was written and that a refused change wrote nothing. A
 * token given in a pairing goes to the vault and is left out of the file; one found in an older
 * file moves there on the next save. Tests that touch the vault start with REQUIRE_VAULT(). The
 * last test uses a state of its own to check what an exception does to a lock.
 */
#include "native_social/device_state.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>
#include <thread>

#include "fixture.hpp"
#include "support/files.hpp"
#include "support/vault_lock.hpp"
#include "core/vault.hpp"

namespace qd::social {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::SocialTest;
using testing::failure;

using DeviceState = SocialTest;

// A valid JSON document (one string) of exactly n bytes.
std::string document_of_size(std::size_t n) { return "\"" + std::string(n - 2, 'a') + "\""; }

TEST_F(DeviceState, NoFileReadsEmptyAndAFirstSetWritesJustThatMember) {
  EXPECT_FALSE(fs::exists(state_file()));
  EXPECT_EQ(storage_get(state_).value(), json::object());
  // A missing file is the normal first start, so it gives no recovery message.
  EXPECT_EQ(check_worker_recovery(), std::nullopt);
  ASSERT_TRUE(storage_set(state_, {{"scheduleEnabled", true}}));
  EXPECT_EQ(state_text(), R"({"scheduleEnabled":true})");
  // The pending file is gone once a save has succeeded.
  EXPECT_FALSE(fs::exists(state_file().parent_path() / "device-state.pending"));
}

TEST_F(DeviceState, WritesCompactWithSortedKeysAndKeepsOtherMembers) {
  plant_state(R"({ "zOther": {"b": 1, "a": 2}, "inbox": [3] })");
  ASSERT_TRUE(storage_set(state_, {{"workerStatus", {{"status", "connected"}, {"at", 5}}}, {"bindings", json::object()}}));
  // Keys are sorted at every depth and the planted spacing is gone: the whole document is written
  // anew, including members the call did not name.
  EXPECT_EQ(state_text(), R"({"bindings":{},"inbox":[3],"workerStatus":{"at":5,"status":"connected"},"zOther":{"a":2,"b":1}})");
}

TEST_F(DeviceState, SizeLimitIsInclusiveBothWays) {
  plant_state(document_of_size(max_device_state_bytes));
  auto loaded = storage_get(state_);
  ASSERT_TRUE(loaded) << loaded.error();
  // The two bytes missing from the size are the quotes around the text.
  EXPECT_EQ(loaded->get_ref<const std::string&>().size(), max_device_state_bytes - 2);

  plant_state(document_of_size(max_device_state_bytes + 1));
  EXPECT_EQ(failure(storage_get(state_)), state_too_large_message);
  EXPECT_EQ(check_worker_recovery(), std::string(state_too_large_message));

  // Saving: a document whose compact form is one byte over is refused and nothing changes.
  plant_state("{}");
  const std::string overhead = R"({"inbox":[""]})";
  // The frame {"inbox":[""]} is 14 bytes, so this text has the limit minus 13 and the document
  // comes out one byte over. Dropping one character below lands exactly on the limit, which is
  // accepted.
  const std::string big(max_device_state_bytes - overhead.size() + 1, 'x');
  EXPECT_EQ(failure(storage_set(state_, {{"inbox", json::array({big})}})), state_save_too_large_message);
  EXPECT_EQ(state_text(), "{}");
  ASSERT_TRUE(storage_set(state_, {{"inbox", json::array({big.substr(1)})}}));
  EXPECT_EQ(fs::file_size(state_file()), max_device_state_bytes);
}

TEST_F(DeviceState, DamagedFileIsReportedAndNeverRewritten) {
  // In order: cut short, not JSON, text after the document, a repeated key, and a byte that is not
  // valid UTF-8. The repeated key matters because a plain nlohmann parse would accept it and
  // silently keep one value.
  for (const std::string& damaged : {std::string("{\"inbox\": [1,"), std::string("not json"), std::string("{} trailing"),
                                    std::string("{\"a\":1,\"a\":2}"), std::string("\"\xff\"")}) {
    SCOPED_TRACE(damaged);
    plant_state(damaged);
    EXPECT_EQ(check_worker_recovery(), std::string(state_needs_recovery_message));
    EXPECT_EQ(failure(storage_get(state_)), state_needs_recovery_message);
    // A change must read the document first, so damage stops it before anything is written and the
    // user's bytes stay available for recovery.
    EXPECT_EQ(failure(storage_set(state_, {{"scheduleEnabled", true}})), state_needs_recovery_message);
    EXPECT_EQ(failure(storage_remove(state_, json::array({"inbox"}))), state_needs_recovery_message);
    EXPECT_EQ(state_text(), damaged) << "byte-identical";
  }
}

TEST_F(DeviceState, AnUnreadableFileGivesTheSystemsText) {
  fs::create_directories(state_file());  // a folder where the file should be
  auto loaded = storage_get(state_);
  ASSERT_FALSE(loaded);
  // The system's wording varies, so only the "os error" part is looked for; the recovery check
  // must then give the very same text.
  EXPECT_NE(loaded.error().find("os error"), std::string::npos) << loaded.error();
  EXPECT_EQ(check_worker_recovery(), loaded.error());
}

TEST_F(DeviceState, ANonObjectDocumentReadsButCannotBeChanged) {
  // An array is valid JSON, so this is not damage: reading returns it as it is, but there are no
  // members to set or remove.
  plant_state("[]");
  EXPECT_EQ(storage_get(state_).value(), json::array());
  EXPECT_EQ(failure(storage_set(state_, {{"scheduleEnabled", true}})), invalid_device_state_message);
  EXPECT_EQ(failure(storage_remove(state_, json::array({"inbox"}))), invalid_device_state_message);
  EXPECT_EQ(state_text(), "[]");
}

TEST_F(DeviceState, ARefusedChangeLeavesTheFileAsItWas) {
  const std::string before = R"({"inbox":[{"id":"d1"}],"pairing":{"device_id":"d1"}})";
  struct Case {
    const char* name;
    // Picks the call: true for storage_set, false for storage_remove.
    bool set;
    json data;
    std::string_view message;
  };
  // Several cases mix a valid key with a bad one, to show that a change is applied whole or not at
  // all. JSON objects keep their keys sorted, so "zzz" is met after "inbox" and "aaa" before it.
  const Case cases[] = {
      {"unsupported key after a valid one", true, {{"inbox", json::array()}, {"zzz", 1}}, unsupported_state_key_message},
      {"unsupported key before a valid one", true, {{"aaa", 1}, {"inbox", json::array()}}, unsupported_state_key_message},
      {"token is no key of its own", true, {{"token", "t"}}, unsupported_state_key_message},
      {"set with an array", true, json::array({"inbox"}), invalid_state_update_message},
      {"set with text", true, "inbox", invalid_state_update_message},
      {"remove pairing and a number", false, json::array({"pairing", 3}), invalid_state_key_message},
      {"remove inbox and an unknown key", false, json::array({"inbox", "nope"}), unsupported_state_key_message},
      {"remove with an object", false, {{"inbox", true}}, invalid_state_selection_message},
      {"remove with null", false, nullptr, invalid_state_selection_message},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Planted again for each case, so a write that slipped through in one cannot affect the next.
    plant_state(before);
    auto done = c.set ? storage_set(state_, c.data) : storage_remove(state_, c.data);
    ASSERT_FALSE(done);
    EXPECT_EQ(failure(done), c.message);
    EXPECT_EQ(state_text(), before);
  }
}

TEST_F(DeviceState, RemovingAMissingMemberStillSaves) {
  // The odd spacing is the probe: it vanishes only if the file is written again, even though no
  // member was removed.
  plant_state(R"({ "scheduleEnabled" : false })");
  ASSERT_TRUE(storage_remove(state_, json::array({"inbox"})));
  EXPECT_EQ(state_text(), R"({"scheduleEnabled":false})");
  // Naming a member twice is no error; the second removal finds nothing and passes.
  ASSERT_TRUE(storage_remove(state_, json::array({"scheduleEnabled", "scheduleEnabled"})));
  EXPECT_EQ(state_text(), "{}");
}

TEST_F(DeviceState, AStalePendingFileIsOverwrittenAndNeverRead) {
  const fs::path pending = state_file().parent_path() / "device-state.pending";
  test::put_file(pending, R"({"inbox":["stale"]})");
  // The planted pending text would show up here if reading ever fell back to it.
  EXPECT_EQ(storage_get(state_).value(), json::object());
  ASSERT_TRUE(storage_set(state_, {{"scheduleEnabled", true}}));
  EXPECT_EQ(state_text(), R"({"scheduleEnabled":true})");
  EXPECT_FALSE(fs::exists(pending));
}

TEST_F(DeviceState, APairingTokenGoesToTheVaultOnly) {
  REQUIRE_VAULT();
  ASSERT_TRUE(storage_set(state_, {{"pairing", {{"device_id", "d1"}, {"token", "dev-secret-1"}}}}));
  EXPECT_EQ(vault_token(), "dev-secret-1");
  // The rest of the pairing stays in the file; only the token is taken out.
  EXPECT_EQ(state_text(), R"({"pairing":{"device_id":"d1"}})");
  EXPECT_EQ(state_text().find("dev-secret-1"), std::string::npos);
  EXPECT_EQ(storage_get(state_).value(), json::parse(R"({"pairing":{"device_id":"d1"}})"));

  // A new pairing without a token forgets the old one.
  ASSERT_TRUE(storage_set(state_, {{"pairing", {{"device_id", "d2"}}}}));
  // Otherwise the token of d1 would be used for d2.
  EXPECT_EQ(vault_token(), std::nullopt);

  ASSERT_TRUE(storage_set(state_, {{"pairing", {{"device_id", "d3"}, {"token", "dev-secret-3"}}}}));
  ASSERT_TRUE(storage_remove(state_, json::array({"pairing"})));
  // Removing the pairing clears the vault entry as well, so no token outlives its pairing.
  EXPECT_EQ(vault_token(), std::nullopt);
  EXPECT_EQ(state_text(), "{}");
}

// A change the size limit refuses changes nothing, the vault included: a new pairing's token, or
// its lack of one, reaches the vault only with a document that can be saved.
TEST_F(DeviceState, AnOversizedChangeLeavesTheVaultAsItWas) {
  REQUIRE_VAULT();
  ASSERT_TRUE(storage_set(state_, {{"pairing", {{"device_id", "d1"}, {"token", "old-token"}}}}));
  const std::string before = state_text();
  // This text alone is as long as the limit, so with its quotes and keys the document is over it
  // whichever pairing goes with it.
  const std::string big(max_device_state_bytes, 'x');
  // The first pairing would replace the vault's token and the second would clear it; neither may
  // happen.
  const json pairings[] = {{{"device_id", "d2"}, {"token", "new-token"}}, {{"device_id", "d2"}}};
  for (const auto& pairing : pairings) {
    SCOPED_TRACE(pairing.dump());
    EXPECT_EQ(failure(storage_set(state_, {{"pairing", pairing}, {"inbox", json::array({big})}})),
              state_save_too_large_message);
    EXPECT_EQ(vault_token(), "old-token");
    EXPECT_EQ(state_text(), before);
  }
}

TEST_F(DeviceState, ALegacyFileTokenMovesToTheVaultOnTheNextSave) {
  REQUIRE_VAULT();
  plant_state(R"({"pairing":{"device_id":"d1","token":"legacy-token"}})");
  EXPECT_EQ(storage_get(state_).value(), json::parse(R"({"pairing":{"device_id":"d1"}})")) << "never returned";
  EXPECT_EQ(read_pairing_token(state_).value(), "legacy-token") << "honoured while the vault has none";
  // The change has nothing to do with pairing: any successful save moves the token.
  ASSERT_TRUE(storage_set(state_, {{"scheduleEnabled", true}}));
  EXPECT_EQ(vault_token(), "legacy-token");
  EXPECT_EQ(state_text(), R"({"pairing":{"device_id":"d1"},"scheduleEnabled":true})");
}

TEST_F(DeviceState, ALegacyTokenDoesNotReplaceOneTheVaultHolds) {
  REQUIRE_VAULT();
  ASSERT_TRUE(vault_write_secret(device_token_account, std::string("vault-token")));
  plant_state(R"({"pairing":{"device_id":"d1","token":"legacy-token"}})");
  // The vault's token wins over the file's, and the save below drops the file's copy without
  // writing it to the vault.
  EXPECT_EQ(read_pairing_token(state_).value(), "vault-token");
  ASSERT_TRUE(storage_set(state_, {{"scheduleEnabled", true}}));
  EXPECT_EQ(vault_token(), "vault-token");
  EXPECT_EQ(state_text(), R"({"pairing":{"device_id":"d1"},"scheduleEnabled":true})");
}

TEST_F(DeviceState, ALockedVaultFailsTheSaveAndLeavesTheLegacyTokenInTheFile) {
  REQUIRE_VAULT();
  const std::string before = R"({"pairing":{"device_id":"d1","token":"legacy-token"}})";
  plant_state(before);
  {
    // The collection stays locked until the end of this block, which covers both ways a save
    // reaches the vault: moving an old token and storing a new one.
    test::LockedDefaultCollection lock;
    ASSERT_TRUE(lock.locked());
    auto saved = storage_set(state_, {{"scheduleEnabled", true}});
    ASSERT_FALSE(saved);
    EXPECT_EQ(failure(saved), "Could not update the OS credential vault");
    // With the vault write failed, the file must keep its token, as it is the only copy.
    EXPECT_EQ(state_text(), before);
    EXPECT_EQ(failure(storage_set(state_, {{"pairing", {{"device_id", "d2"}, {"token", "t2"}}}})),
              "Could not update the OS credential vault");
    EXPECT_EQ(state_text(), before);
  }
  // Read after the lock is gone, because a locked vault could not be asked.
  EXPECT_EQ(vault_token(), std::nullopt);
}

TEST(SocialLocks, AHolderThatThrewPoisonsTheLock) {
  NativeSocialState state;
  std::thread failing([&] {
    try {
      // The exception leaves the try block while held is alive, so its destructor runs during
      // unwinding, and that is what poisons the lock. The catch keeps the exception inside the
      // thread, where it would otherwise end the process.
      auto held = state.storage_lock.lock();
      ASSERT_TRUE(held);
      throw std::runtime_error("task failed");
    } catch (const std::runtime_error&) {
    }
  });
  // Joining first makes sure the lock is already poisoned when the calls below try it.
  failing.join();
  EXPECT_EQ(failure(storage_get(state)), poisoned_lock_message);
  // Even an update with no members is refused, since the lock is taken for it too.
  EXPECT_EQ(failure(storage_set(state, json::object())), poisoned_lock_message);
  // The other locks are their own.
  EXPECT_TRUE(state.uploads.lock());
  {
    auto held = state.tabs.lock();
    ASSERT_TRUE(held);
  }
  EXPECT_TRUE(state.tabs.lock()) << "a holder that returned normally leaves it usable";
}

}  // namespace
}  // namespace qd::social

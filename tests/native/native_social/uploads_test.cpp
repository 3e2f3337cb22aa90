#include "native_social/uploads.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include <fmt/format.h>

#include "core/encoding.hpp"
#include "fixture.hpp"
#include "support/files.hpp"
#include "support/fresh_process.hpp"
#include "support/private_tmpfs.hpp"

namespace qd::social {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::SocialTest;
using testing::failure;

constexpr const char* kUuid = "3b1f8c2e-9d4a-4e6b-8f7c-0123456789ab";

std::string upload_name(std::string_view uuid = kUuid, std::string_view ext = ".png") {
  return std::string(upload_folder_prefix) + std::string(uuid) + std::string(ext);
}

std::string png_url(std::string_view bytes) { return "data:image/png;base64," + encode_base64(bytes); }

class Uploads : public SocialTest {
 protected:
  fs::path upload_path(const std::string& name) const { return app_cache_dir().value() / name; }
};

TEST(UploadNames, CanonicalUuidText) {
  EXPECT_TRUE(is_uuid_text("3b1f8c2e-9d4a-4e6b-8f7c-0123456789ab"));
  EXPECT_TRUE(is_uuid_text("3B1F8C2E-9D4A-4E6B-8F7C-0123456789AB"));
  for (const char* bad : {"3b1f8c2e9d4a4e6b8f7c0123456789ab", "{3b1f8c2e-9d4a-4e6b-8f7c-0123456789ab}",
                          "3b1f8c2e-9d4a-4e6b-8f7c-0123456789a", "3b1f8c2e-9d4a-4e6b-8f7c_0123456789ab",
                          "3b1f8c2g-9d4a-4e6b-8f7c-0123456789ab", "3b1f8c2e-9d4a-4e6b-8f7c-0123456789ab0"})
    EXPECT_FALSE(is_uuid_text(bad)) << bad;
}

// The payload takes the one strict reading of Base64; the console is told which fault it has and
// where, and only canonical text is saved.
TEST_F(Uploads, APayloadIsStrictBase64AndItsFaultIsNamed) {
  struct Case {
    std::string payload;
    std::string saved_or_message;  // the bytes saved, or the refusal
    bool saved;
  };
  const std::string all("\x00\x01\xfe\xff", 4);
  const Case cases[] = {
      {"aGk=", "hi", true},
      {"aGkh", "hi!", true},
      {"aA==", "h", true},
      {"+/+/", "\xfb\xff\xbf", true},
      {encode_base64(all.substr(0, 1)), all.substr(0, 1), true},
      {encode_base64(all.substr(0, 2)), all.substr(0, 2), true},
      {encode_base64(all.substr(0, 3)), all.substr(0, 3), true},
      {encode_base64(all), all, true},
      {"aGk", "Invalid Base64 length 3: not a multiple of 4.", false},
      {"aGk=\n", "Invalid Base64 length 5: not a multiple of 4.", false},
      {"aG k=", "Invalid Base64 length 5: not a multiple of 4.", false},
      {"aGk==", "Invalid Base64 length 5: not a multiple of 4.", false},
      {"a===", "Invalid Base64 padding at offset 1.", false},
      {"====", "Invalid Base64 padding at offset 0.", false},
      {"aG=k", "Invalid Base64 padding at offset 2.", false},
      {"aGk=aGk=", "Invalid Base64 padding at offset 3.", false},
      {"aGl=", "Invalid last Base64 symbol at offset 2.", false},
      {"aB==", "Invalid last Base64 symbol at offset 1.", false},
      {"aGk-", "Invalid Base64 symbol 45 at offset 3.", false},
      {"aGk_", "Invalid Base64 symbol 95 at offset 3.", false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload);
    // A name of its own for each case: one name is saved once only.
    const std::string name = upload_name(fmt::format("3b1f8c2e-9d4a-4e6b-8f7c-0123456789{:02x}", n++));
    auto saved = save_upload(state_, {{"filename", name}, {"url", "data:image/png;base64," + c.payload}});
    if (c.saved) {
      ASSERT_TRUE(saved) << saved.error();
      EXPECT_EQ(test::read_file(upload_path(name)), c.saved_or_message);
    } else {
      EXPECT_EQ(failure(saved), c.saved_or_message);
      EXPECT_FALSE(fs::exists(upload_path(name)));
    }
  }
}

TEST_F(Uploads, RefusalsComeInTheirOrder) {
  struct Case {
    const char* name;
    json data;
    std::string message;
  };
  const std::string ok_url = png_url("png bytes");
  const Case cases[] = {
      {"no filename", {{"url", ok_url}}, "Missing upload name."},
      {"filename a number", {{"filename", 3}, {"url", ok_url}}, "Missing upload name."},
      {"data not an object", json::array(), "Missing upload name."},
      {"other folder", {{"filename", "Quelmaris Social/Other/" + std::string(kUuid) + ".png"}, {"url", ok_url}},
       "Invalid upload directory."},
      {"four-letter extension", {{"filename", upload_name(kUuid, ".jpeg")}, {"url", ok_url}},
       "Invalid temporary upload name."},
      {"upper-case extension", {{"filename", upload_name(kUuid, ".PNG")}, {"url", ok_url}},
       "Invalid temporary upload name."},
      {"parent step", {{"filename", std::string(upload_folder_prefix) + "../../../../etc/passwd-x-y-z-0123456.png"}, {"url", ok_url}},
       "Invalid temporary upload name."},
      {"uuid without hyphens", {{"filename", upload_name("3b1f8c2e09d4a04e6b08f7c00123456789ab")}, {"url", ok_url}},
       "Invalid temporary upload name."},
      {"no url", {{"filename", upload_name()}}, "Missing approved bytes."},
      {"no comma", {{"filename", upload_name()}, {"url", "data:image/png;base64"}}, "Invalid media bytes."},
      {"gif", {{"filename", upload_name()}, {"url", "data:image/gif;base64,aGk="}}, "Unsupported upload size or type."},
      {"header case", {{"filename", upload_name()}, {"url", "data:image/PNG;base64,aGk="}}, "Unsupported upload size or type."},
      {"payload too long",
       {{"filename", upload_name()}, {"url", "data:image/png;base64," + std::string(max_upload_payload_chars, 'A')}},
       "Unsupported upload size or type."},
      {"empty payload", {{"filename", upload_name()}, {"url", "data:image/png;base64,"}}, "Invalid media size."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto saved = save_upload(state_, c.data);
    ASSERT_FALSE(saved);
    EXPECT_EQ(failure(saved), c.message);
  }
  auto lenient = save_upload(state_, {{"filename", upload_name()}, {"url", "data:image/png;base64,aGk"}});
  ASSERT_FALSE(lenient);
  EXPECT_NE(lenient.error().find("Base64"), std::string::npos) << lenient.error();
  EXPECT_FALSE(fs::exists(upload_path(upload_name())));
  EXPECT_EQ(state_.next_id.load(), 0u) << "no id is taken by a refused upload";
}

TEST_F(Uploads, WritesTheBytesAndKeepsARecord) {
  const std::string name = upload_name("3B1F8C2E-9D4A-4E6B-8F7C-0123456789AB", ".mp4");
  // A PNG under a video name: the extension is not compared with the media type.
  auto id = save_upload(state_, {{"filename", name}, {"url", png_url("\x89PNG bytes")}, {"saveAs", false}});
  ASSERT_TRUE(id) << id.error();
  EXPECT_EQ(*id, 1u);
  EXPECT_EQ(test::read_file(upload_path(name)), "\x89PNG bytes");
  const ordered_json expected = ordered_json::parse(
      R"([{"id":1,"filename":")" + upload_path(name).string() +
      R"(","fileSize":10,"exists":true,"state":"complete","danger":"safe","byExtensionId":"quelmaris-native-social"}])");
  EXPECT_EQ(search_upload(state_, {{"id", 1}}).value().dump(), expected.dump());
  EXPECT_EQ(search_upload(state_, {{"id", 99}}).value(), ordered_json::array());
  for (const json& bad : {json{{"id", -1}}, json{{"id", "1"}}, json{{"id", 1.5}}, json::object(), json(1)}) {
    EXPECT_EQ(failure(search_upload(state_, bad)), "Invalid upload id.") << bad;
    EXPECT_EQ(failure(remove_upload(state_, bad)), "Invalid upload id.") << bad;
  }
}

// Unpublished media is no other local user's to read, whatever the creation mask says.
TEST_F(Uploads, FilesAndTheFoldersMadeForThemAreOwnerOnly) {
  const mode_t old_mask = ::umask(022);
  ASSERT_TRUE(save_upload(state_, {{"filename", upload_name()}, {"url", png_url("unpublished")}}));
  ::umask(old_mask);
  auto mode = [](const fs::path& p) { return static_cast<unsigned>(fs::status(p).permissions()); };
  const fs::path cache = app_cache_dir().value();
  EXPECT_EQ(mode(upload_path(upload_name())), 0600u);
  EXPECT_EQ(mode(cache / "Quelmaris Social/Temporary Uploads"), 0700u);
  EXPECT_EQ(mode(cache / "Quelmaris Social"), 0700u);
  EXPECT_EQ(mode(cache), 0700u);
}

TEST_F(Uploads, OneNameTwiceFailsWithTheSystemsTextAndAddsNoRecord) {
  ASSERT_TRUE(save_upload(state_, {{"filename", upload_name()}, {"url", png_url("first")}}));
  auto again = save_upload(state_, {{"filename", upload_name()}, {"url", png_url("second")}});
  ASSERT_FALSE(again);
  EXPECT_NE(again.error().find("os error 17"), std::string::npos) << again.error();
  EXPECT_EQ(test::read_file(upload_path(upload_name())), "first");
  EXPECT_EQ(state_.uploads.lock().value()->size(), 1u);
}

TEST_F(Uploads, SizeBoundIsInclusive) {
  const std::string full(max_upload_bytes, 'm');
  const std::string url = "data:video/mp4;base64," + encode_base64(full);
  ASSERT_LT(url.size() - url.find(',') - 1, max_upload_payload_chars);
  auto id = save_upload(state_, {{"filename", upload_name(kUuid, ".mp4")}, {"url", url}});
  ASSERT_TRUE(id) << id.error();
  EXPECT_EQ(fs::file_size(upload_path(upload_name(kUuid, ".mp4"))), max_upload_bytes);

  const std::string over = "data:video/mp4;base64," + encode_base64(full + "m");
  ASSERT_LT(over.size() - over.find(',') - 1, max_upload_payload_chars) << "passes the length check";
  const std::string other = upload_name("3b1f8c2e-9d4a-4e6b-8f7c-000000000000", ".mp4");
  EXPECT_EQ(failure(save_upload(state_, {{"filename", other}, {"url", over}})), "Invalid media size.");
  EXPECT_FALSE(fs::exists(upload_path(other)));
}

TEST_F(Uploads, RemoveDeletesTheFileAndKeepsTheRecord) {
  const std::uint64_t id = save_upload(state_, {{"filename", upload_name()}, {"url", png_url("x")}}).value();
  const fs::path path = upload_path(upload_name());
  ASSERT_TRUE(remove_upload(state_, {{"id", id}}));
  EXPECT_FALSE(fs::exists(path));
  EXPECT_EQ(search_upload(state_, {{"id", id}}).value()[0]["exists"], false);
  // A file of the same name appearing later is not touched by a second remove.
  test::put_file(path, "someone else's");
  ASSERT_TRUE(remove_upload(state_, {{"id", id}}));
  EXPECT_EQ(test::read_file(path), "someone else's");
  EXPECT_EQ(failure(remove_upload(state_, {{"id", id + 1}})), "Unknown temporary upload.");
}

TEST_F(Uploads, OwnershipHoldsForExactlyOneExistingOwnFile) {
  const std::uint64_t a = save_upload(state_, {{"filename", upload_name()}, {"url", png_url("a")}}).value();
  const std::string b_name = upload_name("3b1f8c2e-9d4a-4e6b-8f7c-00000000000b");
  ASSERT_TRUE(save_upload(state_, {{"filename", b_name}, {"url", png_url("b")}}));
  const std::string a_path = upload_path(upload_name()).string();
  const std::string b_path = upload_path(b_name).string();
  auto owned = [&](const json& files) { return is_owned_upload_selection(*state_.uploads.lock().value(), files); };
  EXPECT_TRUE(owned(json::array({a_path})));
  EXPECT_TRUE(owned(json::array({b_path})));
  EXPECT_FALSE(owned(json::array({a_path, b_path}))) << "two files";
  EXPECT_FALSE(owned(json::array())) << "none";
  EXPECT_FALSE(owned(json(a_path))) << "not an array";
  EXPECT_FALSE(owned(json::array({upload_name()}))) << "the relative name";
  EXPECT_FALSE(owned(json::array({a_path + "/"})));
  EXPECT_FALSE(owned(json::array({(app_cache_dir().value() / "never-written.png").string()})));
  ASSERT_TRUE(remove_upload(state_, {{"id", a}}));
  EXPECT_FALSE(owned(json::array({a_path}))) << "removed";
}

TEST(UploadsFullDisk, AFailedWriteLeavesNoPartialFile) {
  if (!test::can_mount_privately()) GTEST_SKIP() << "needs a private mount namespace (root)";
  test::in_fresh_process([] {
    test::TempEnv env;
    NativeSocialState state;
    const fs::path folder = app_cache_dir().value() / upload_folder_prefix;
    fs::create_directories(folder);
    const test::PrivateTmpfs tmpfs(folder, "64k");
    ASSERT_TRUE(tmpfs.mounted());
    const std::string bytes(256 * 1024, 'v');
    auto saved = save_upload(state, {{"filename", upload_name(kUuid, ".mp4")},
                                     {"url", "data:video/mp4;base64," + encode_base64(bytes)}});
    ASSERT_FALSE(saved);
    EXPECT_NE(saved.error().find("os error 28"), std::string::npos) << saved.error();
    EXPECT_TRUE(test::names_in(folder).empty()) << "the partial file is gone";
    EXPECT_TRUE(state.uploads.lock().value()->empty());
  });
}

}  // namespace
}  // namespace qd::social

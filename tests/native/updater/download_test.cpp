/*
 * Downloads installers from a fake HTTPS server and checks them against a digest and an Ed25519
 * key made for the test. Usually publish serves the bytes with their signature, download fetches
 * and stores them, and the test reads the updates folder; failing cases go through refused, which
 * also demands that the folder is empty. Both URLs are judged before the first request, then the
 * installer is fetched, and its signature after it. The size tests use bodies generated by the
 * server, up to the installer limit and one byte past it.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <fstream>

#include "fixture.hpp"
#include "support/fake_https.hpp"
#include "support/files.hpp"
#include "support/fresh_process.hpp"
#include "updater/download.hpp"
#include "updater/manifest.hpp"
#include "updater/release_url.hpp"

namespace fs = std::filesystem;

namespace qd::updater {
namespace {

using testing::release_url;
using testing::reply;
using testing::UpdaterTest;

using test::read_file;

class Download : public UpdaterTest {
 protected:
  // The fixture's own public key is handed in, so what signer_ signs is accepted and no release
  // key is needed.
  Result<std::string> download(const DownloadRequest& r) { return download_update(client(), r, signer_.public_key()); }
  Result<std::string> download(const Published& p) { return download(DownloadRequest{p.url, p.sha256, p.signature_url}); }
  // Gives the error text of a download that must fail. The folder has to be empty beforehand,
  // since a file from an earlier success would be reported as left behind.
  std::string refused(const DownloadRequest& r) {
    auto got = download(r);
    EXPECT_FALSE(got) << "stored " << (got ? *got : "");
    EXPECT_TRUE(stored_files().empty()) << "a failed download left files behind";
    return got ? std::string() : got.error();
  }
};

TEST_F(Download, StoresTheProvenInstallerWithItsIdentity) {
  const std::string installer = "!<arch>\ndebian-binary   fake package";
  const auto p = publish("quelmaris-drelvaunt_9.9.9_amd64.deb", installer);
  // Spaces and a newline around the digest have to be trimmed before its length and digits are
  // judged.
  auto path = download(DownloadRequest{p.url, "  " + ascii_lower(p.sha256) + "\n", p.signature_url});
  ASSERT_TRUE(path) << path.error();
  const fs::path stored(*path);
  EXPECT_EQ(stored.parent_path(), fs::canonical(updates_dir()));
  EXPECT_EQ(stored.extension(), ".deb");
  EXPECT_EQ(stored.stem().string().size(), 32u);
  EXPECT_EQ(read_file(stored), installer);
  // The served signature already ends in a newline. It is trimmed and one newline written back, so
  // the sidecar has exactly two lines.
  EXPECT_EQ(read_file(stored.string() + ".sha256"), sha256_hex(installer) + "\n" + signer_.sign(installer) + "\n");
  EXPECT_EQ(stored_files().size(), 2u);
  const auto requests = fake_->requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].target, "/downloads/quelmaris-drelvaunt_9.9.9_amd64.deb");
  EXPECT_EQ(requests[1].target, "/downloads/quelmaris-drelvaunt_9.9.9_amd64.deb.sig");
}

TEST_F(Download, UntrustedUrlsAreRefusedBeforeAnyRequest) {
  // Supplies a good digest and good URLs, so that a row fails only through the URL it replaces.
  const auto p = publish("a.deb", "bytes");
  const std::string evil = "https://evil.example/a.deb";
  struct Case {
    DownloadRequest request;
    std::string message;
  };
  const std::string installer_msg = "Refusing to download an update from an untrusted origin";
  const std::string signature_msg = "Refusing to download an update signature from an untrusted origin";
  // The row with two bad URLs expects the installer's message, so that URL is judged first. The
  // last row has the right host and fails on its port alone.
  const Case cases[] = {
      {{evil, p.sha256, p.signature_url}, installer_msg},
      {{"http://" + std::string(release_host()) + "/downloads/a.deb", p.sha256, p.signature_url}, installer_msg},
      {{"https://user@" + std::string(release_host()) + "/downloads/a.deb", p.sha256, p.signature_url}, installer_msg},
      {{p.url + "#x", p.sha256, p.signature_url}, installer_msg},
      {{evil, p.sha256, evil}, installer_msg},
      {{p.url, p.sha256, evil}, signature_msg},
      {{p.url, p.sha256, "https://" + std::string(release_host()) + ":8443/downloads/a.deb.sig"}, signature_msg},
  };
  for (const auto& c : cases) EXPECT_EQ(refused(c.request), c.message) << c.request.url << " " << c.request.signature_url;
  // Counted over all rows: a bad signature URL must be noticed before the installer is fetched,
  // not when its own turn comes.
  EXPECT_EQ(fake_->request_count(), 0u);
}

TEST_F(Download, FailuresStoreNothing) {
  const std::string installer = "package bytes";
  const auto p = publish("a.deb", installer);
  // The signature rows pass the digest in capitals and must still not be answered with a checksum
  // mismatch.
  const std::string upper = [&] {
    std::string u = p.sha256;
    // toupper is undefined for negative values, which a plain char can hold, hence the cast.
    for (char& c : u) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return u;
  }();
  // In capitals so that the mismatch text can show the argument trimmed but with its case
  // unchanged.
  const std::string other(64, 'A');
  fake_->route("/downloads/empty.deb", reply(200, ""));
  fake_->route("/downloads/gone.sig", reply(404, "no"));
  fake_->route("/downloads/bad.sig", reply(200, signer_.sign("other bytes")));
  fake_->route("/downloads/garbage.sig", reply(200, "%%%"));
  fake_->route("/downloads/latin1.sig", reply(200, "\xff\xfe"));
  // A 64-byte signature is 88 characters of Base64, so 937 spaces bring the body to 1,025. Trimmed
  // it would be valid, which means the limit has to apply to the bytes as received.
  fake_->route("/downloads/large.sig", reply(200, signer_.sign(installer) + std::string(1025 - 88, ' ')));
  test::FakeReply broken = reply(200, installer + installer);
  // What arrives before the close is exactly the right installer with the right digest. Only
  // noticing the early end can refuse it.
  broken.close_after = installer.size();
  fake_->route("/downloads/broken.deb", broken);

  struct Case {
    std::string name;
    DownloadRequest request;
    std::string message;  // a prefix for texts with the client's words after it
  };
  // Dropping the first digit leaves 63, and a z in its place makes 64 again but no longer hex, so
  // length and alphabet are tested apart.
  const Case cases[] = {
      {"installer missing", {release_url("/downloads/none.deb"), p.sha256, p.signature_url},
       "Download failed: HTTP status 404"},
      {"installer broke off", {release_url("/downloads/broken.deb"), p.sha256, p.signature_url},
       "Failed to read update download: "},
      {"empty installer", {release_url("/downloads/empty.deb"), p.sha256, p.signature_url},
       "Downloaded update file is empty"},
      {"digest argument of 63", {p.url, p.sha256.substr(1), p.signature_url},
       "Update manifest contains an invalid SHA-256 identity"},
      {"digest argument not hex", {p.url, "z" + p.sha256.substr(1), p.signature_url},
       "Update manifest contains an invalid SHA-256 identity"},
      {"other digest, kept in its own case", {p.url, " " + other + " ", p.signature_url},
       "Checksum mismatch for downloaded update (expected " + other + ", got " + p.sha256 + ")"},
      {"signature missing", {p.url, upper, release_url("/downloads/gone.sig")}, "Signature download failed: HTTP status 404"},
      {"signature of other bytes", {p.url, upper, release_url("/downloads/bad.sig")},
       "Ed25519 verification failed for downloaded update"},
      {"signature not Base64", {p.url, upper, release_url("/downloads/garbage.sig")}, "Update signature is not valid Base64"},
      {"signature not UTF-8", {p.url, upper, release_url("/downloads/latin1.sig")}, "Failed to read update signature: "},
      {"signature of 1,025 bytes", {p.url, upper, release_url("/downloads/large.sig")},
       "Update signature exceeds the release contract"},
  };
  for (const auto& c : cases) {
    const std::string got = refused(c.request);
    EXPECT_TRUE(got.starts_with(c.message)) << c.name << ": " << got;
    // Texts that end in a colon and a space are prefixes. The others must match to the last
    // character, which starts_with alone does not show.
    if (!c.message.ends_with(": ")) {
      EXPECT_EQ(got, c.message) << c.name;
    }
  }
}

TEST_F(Download, SignatureOfExactly1024BytesIsRead) {
  const std::string installer = "package bytes";
  const std::string sig = signer_.sign(installer);
  fake_->route("/downloads/a.deb", reply(200, installer));
  // 88 characters of signature, 935 spaces and a newline make 1024, the longest body accepted.
  fake_->route("/downloads/a.deb.sig", reply(200, sig + std::string(1024 - sig.size() - 1, ' ') + "\n"));
  auto path = download(DownloadRequest{release_url("/downloads/a.deb"), sha256_hex(installer), release_url("/downloads/a.deb.sig")});
  ASSERT_TRUE(path) << path.error();
  // The sidecar gets the trimmed signature, without the padding it was served with.
  EXPECT_EQ(read_file(*path + ".sha256"), sha256_hex(installer) + "\n" + sig + "\n");
}

TEST_F(Download, RedirectsOnlyOnTheReleaseHost) {
  const auto p = publish("a.deb", "package bytes");
  // A Location without a host stays on the release host, so this redirect may be followed.
  fake_->route("/latest.deb", reply(302, "", {{"Location", "/downloads/a.deb"}}));
  // The fixture's certificate and connection table cover the mirror too. It could be reached, so
  // the refusal has to come from the rule on hosts and not from a failed connection.
  fake_->route("/mirror.deb", reply(302, "", {{"Location", "https://mirror.quelmaris.example/downloads/a.deb"}}));
  auto followed = download(DownloadRequest{release_url("/latest.deb"), p.sha256, p.signature_url});
  ASSERT_TRUE(followed) << followed.error();
  // Stored under the name asked for, not the redirect's.
  EXPECT_EQ(fs::path(*followed).extension(), ".deb");
  const std::size_t before = fake_->request_count();
  // refused wants an empty folder, so the installer and sidecar of the first download go first.
  // stored_files returns a list of its own, which the removals do not disturb.
  for (auto& f : stored_files()) fs::remove(f);
  const std::string message = refused(DownloadRequest{release_url("/mirror.deb"), p.sha256, p.signature_url});
  EXPECT_TRUE(message.starts_with("Download failed: ")) << message;
  EXPECT_EQ(fake_->request_count(), before + 1);  // the mirror was never asked
}

TEST_F(Download, InstallerPastTheLimitIsRefusedWithoutReadingOn) {
  test::FakeReply big;
  // One byte past the limit. The digest only has to look valid and the signature has no route,
  // because the download must end before either is used; the single request counted below confirms
  // it.
  big.generated = max_installer_bytes + 1;
  fake_->route("/downloads/big.deb", big);
  const std::string message =
      refused(DownloadRequest{release_url("/downloads/big.deb"), std::string(64, 'a'), release_url("/downloads/big.deb.sig")});
  EXPECT_EQ(message, "Downloaded update exceeds the 500 MiB release contract");
  // Socket buffers take a little; nothing near the whole body was sent.
  EXPECT_LT(fake_->generated_bytes_sent(), 64u * 1024 * 1024);
  EXPECT_EQ(fake_->request_count(), 1u);
}

TEST_F(Download, InstallerAtTheLimitIsStored) {
  // Must be the same bytes the server generates for this length, or the digest and signature
  // computed from it would not fit the download.
  const std::string installer = test::generated_body(max_installer_bytes);
  test::FakeReply big;
  big.generated = max_installer_bytes;
  fake_->route("/downloads/big.deb", big);
  fake_->route("/downloads/big.deb.sig", reply(200, signer_.sign(installer)));
  auto path = download(DownloadRequest{release_url("/downloads/big.deb"), sha256_hex(installer), release_url("/downloads/big.deb.sig")});
  ASSERT_TRUE(path) << path.error();
  EXPECT_EQ(fs::file_size(*path), max_installer_bytes);
}

// Reads one field of the process status, which the kernel gives in kB, and returns bytes. The
// added 1 steps over the colon, and strtoull skips the blanks and stops before the unit: 2048 kB
// gives 2,097,152. A field that is not found gives 0.
std::uint64_t status_bytes(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(field, 0) == 0) return std::strtoull(line.c_str() + std::strlen(field) + 1, nullptr, 10) * 1024;
  return 0;
}

// The installer goes to the disk as it arrives and is checked there: the process does not grow
// with its size, and the stored file has the mode a stored installer always had.
TEST_F(Download, AnInstallerIsDownloadedAndProvenInBoundedMemory) {
  // Memory that earlier tests freed but the heap kept could be reused by the download and hide its
  // growth, so the measurement gets a process of its own.
  test::in_fresh_process([&] {
    const std::uint64_t size = 64u * 1024 * 1024;
    std::string digest, signature;
    {
      // The whole body lives only inside this block. It has to be gone before the baseline is
      // read, and only its digest and signature are needed afterwards.
      const std::string installer = test::generated_body(size);
      digest = sha256_hex(installer);
      signature = signer_.sign(installer);
    }
    test::FakeReply big;
    big.generated = size;
    fake_->route("/downloads/large.deb", big);
    fake_->route("/downloads/large.deb.sig", reply(200, signature));
    // "5" resets the peak to the present resident size.
    std::ofstream("/proc/self/clear_refs") << "5";
    // VmRSS is the resident size now and VmHWM its highest value. With the peak just reset, the
    // difference belongs to the download.
    const std::uint64_t before = status_bytes("VmRSS");
    auto path = download(DownloadRequest{release_url("/downloads/large.deb"), digest, release_url("/downloads/large.deb.sig")});
    const std::uint64_t peak = status_bytes("VmHWM");
    ASSERT_TRUE(path) << path.error();
    // The values are unsigned, so a peak below the start would wrap to a huge number without this
    // check.
    const std::uint64_t growth = peak > before ? peak - before : 0;
    // Half the size of the installer: holding the whole body in memory would add 64 MiB and fail.
    EXPECT_LT(growth, 32u * 1024 * 1024) << "grew by " << growth / (1024 * 1024) << " MiB";
    EXPECT_EQ(fs::file_size(*path), size);
    // The mask can be read only by setting it, so it is set to 0 and put back at once. With a mask
    // of 022 the expected mode is 0644.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    EXPECT_EQ(static_cast<unsigned>(fs::status(*path).permissions() & fs::perms::all), 0666u & ~mask);
    EXPECT_EQ(stored_files().size(), 2u) << "the installer and its identity, and nothing else";
  });
}

// A large installer that fails a check leaves nothing in the area: not under its name, and no
// unfinished file beside it either.
TEST_F(Download, ALargeInstallerThatFailsACheckLeavesNothing) {
  const std::uint64_t size = 8u * 1024 * 1024;
  const std::string installer = test::generated_body(size);
  test::FakeReply big;
  big.generated = size;
  fake_->route("/downloads/large.deb", big);
  fake_->route("/downloads/large.deb.sig", reply(200, signer_.sign(installer)));
  fake_->route("/downloads/other.sig", reply(200, signer_.sign("other bytes")));
  test::FakeReply cut = reply(200, installer);
  // 4 MiB arrive before the connection ends, so there is an unfinished file to clear away.
  cut.close_after = size / 2;
  fake_->route("/downloads/cut.deb", cut);
  struct Case {
    std::string name;
    DownloadRequest request;
    std::string message;  // a prefix for texts with the client's words after it
  };
  const Case cases[] = {
      {"other digest", {release_url("/downloads/large.deb"), std::string(64, 'a'), release_url("/downloads/large.deb.sig")},
       "Checksum mismatch for downloaded update"},
      {"signature of other bytes", {release_url("/downloads/large.deb"), sha256_hex(installer), release_url("/downloads/other.sig")},
       "Ed25519 verification failed for downloaded update"},
      {"signature missing", {release_url("/downloads/large.deb"), sha256_hex(installer), release_url("/downloads/none.sig")},
       "Signature download failed: HTTP status 404"},
      {"installer broke off", {release_url("/downloads/cut.deb"), sha256_hex(installer), release_url("/downloads/large.deb.sig")},
       "Failed to read update download: "},
  };
  for (const auto& c : cases) {
    // Every row needs the empty folder that the row before it had to leave.
    const std::string got = refused(c.request);
    EXPECT_TRUE(got.starts_with(c.message)) << c.name << ": " << got;
  }
}

TEST_F(Download, AreaThatCannotTakeItAnswersTheStoresMessage) {
  const auto p = publish("a.deb", "package bytes");
  fs::create_directories(updates_dir() / "stray-folder");
  // download is called directly because refused would take the planted folder for something left
  // behind.
  auto got = download(p);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "Drelvaunt persistent area contains an unsafe entry");
  // The refused store neither removes the folder it objected to nor puts anything beside it.
  EXPECT_EQ(stored_files(), std::vector<fs::path>{updates_dir() / "stray-folder"});
}

TEST(UpdateFileHint, FromTheUrlsLastSegment) {
  struct Case {
    const char* url;
    const char* hint;
  };
  // The hint is what follows the last dot of the last path segment, once the query and fragment
  // are cut off. A segment without a dot, or with only a leading one as in .hidden, gives update,
  // and the dot in v2.3 is ignored because it stands in an earlier segment. A name that ends in a
  // dot gives an empty hint, not update.
  const Case cases[] = {
      {"https://r.example/downloads/app_2.3.0_amd64.deb?token=1", "deb"},
      {"https://r.example/downloads/app_2.3.0_amd64.deb#part", "deb"},
      {"https://r.example/downloads/latest", "update"},
      {"https://r.example/downloads/latest?name=a.deb", "update"},
      {"https://r.example/downloads/.hidden", "update"},
      {"https://r.example/downloads/..", "update"},
      {"https://r.example/downloads/", "update"},
      {"https://r.example/a.tar.gz", "gz"},
      {"https://r.example/v2.3/latest", "update"},
      {"https://r.example/file.", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(file_name_hint(c.url), c.hint) << c.url;
  // Blanks and line ends around the signature are dropped, then each part gets one newline.
  EXPECT_EQ(identity_text(std::string(64, 'a'), "\n  c2ln  \r\n"), std::string(64, 'a') + "\nc2ln\n");
}

}  // namespace
}  // namespace qd::updater

/*
 * Finds the agent package that comes with the application, reports how it compares with the
 * installed CLI, and installs it through npm. The location functions say where to look,
 * find_bundled_cli_package picks the first file that exists, and its path feeds both the status
 * and the install. Installing compares the package's SHA-256 with the expected one before npm sees
 * it. Success is then judged by detecting the CLI afresh and matching its version, not by npm's
 * result alone.
 */
#include "quelmaris_cli/bundled_package.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <array>
#include <cerrno>
#include <memory>

#include <fmt/format.h>

#include "bundled_cli_config.hpp"
#include "core/unique_fd.hpp"
#include "core/utf8_text.hpp"

namespace qd::cli {

namespace fs = std::filesystem;

namespace {

// stat follows links, so a link to a regular file passes; a folder, a missing path or a failed
// lookup does not.
bool is_regular_entry(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// ASCII letters compared without case; anything else exactly.
bool same_hex(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Lets a unique_ptr free the digest context on each early return of file_sha256_hex.
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

}  // namespace

BundledPackageLocations package_locations_for(const fs::path& executable, const fs::path& development_dir) {
  BundledPackageLocations where;
  // An empty path, or a bare file name, leaves both folders unset, and the search then has only
  // the development folder.
  if (executable.has_parent_path()) {
    const fs::path dir = executable.parent_path();
    where.executable_dir = dir;
    where.resource_dir = dir;
    std::error_code ec;
    // For /opt/x/bin/app this is /opt/x/lib/quelmaris-drelvaunt. It replaces the executable's
    // folder only when that folder is named "bin" and the lib folder exists.
    const fs::path installed = dir.parent_path() / "lib" / "quelmaris-drelvaunt";
    if (dir.filename() == "bin" && fs::is_directory(installed, ec)) where.resource_dir = installed;
  }
  where.development_dir = development_dir;
  return where;
}

BundledPackageLocations application_package_locations() {
  std::error_code ec;
  // On Linux this link names the running executable, whatever the working directory or the name it
  // was started by. If it cannot be read, the empty path leaves the development folder alone.
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  return package_locations_for(ec ? fs::path{} : exe, build::bundled_cli_dev_dir);
}

std::optional<PackedAgent> build_packed_agent() {
  // The file name alone decides whether anything is packed; the version and checksum are not
  // looked at.
  if (std::string_view(build::bundled_cli_file_name).empty()) return std::nullopt;
  return PackedAgent{build::bundled_cli_file_name, build::bundled_cli_version, build::bundled_cli_sha256};
}

std::optional<fs::path> find_bundled_cli_package(const BundledPackageLocations& where, std::string_view file_name) {
  // No name would make every candidate a folder; a name with a separator could leave them.
  if (file_name.empty() || file_name.find('/') != std::string_view::npos) return std::nullopt;
  const fs::path name{std::string(file_name)};
  // Order is precedence: resource folder, executable's folder, development folder, and the first
  // regular file wins. Outside the bin and lib layout the first two are the same folder, so the
  // later pair only repeats earlier candidates.
  std::vector<fs::path> tries;
  if (where.resource_dir) {
    tries.push_back(*where.resource_dir / "_up_" / "resources" / name);
    tries.push_back(*where.resource_dir / "resources" / name);
    tries.push_back(*where.resource_dir / name);
  }
  if (where.executable_dir) {
    tries.push_back(*where.executable_dir / "resources" / name);
    tries.push_back(*where.executable_dir / name);
  }
  // An empty folder joined with the name would give a relative path, looked up in whatever the
  // working directory happens to be.
  if (!where.development_dir.empty()) tries.push_back(where.development_dir / name);
  for (auto& p : tries)
    if (is_regular_entry(p)) return p;
  return std::nullopt;
}

ordered_json write_bundled_cli_status(const BundledCliStatus& s) {
  auto text_or_null = [](const std::optional<std::string>& v) { return v ? ordered_json(*v) : ordered_json(nullptr); };
  ordered_json out = ordered_json::object();
  out["version"] = text_or_null(s.version);
  out["available"] = s.available;
  out["installed"] = s.installed;
  out["installedVersion"] = text_or_null(s.installed_version);
  out["installedPath"] = text_or_null(s.installed_path);
  out["current"] = s.current;
  out["packagePath"] = text_or_null(s.package_path);
  return out;
}

BundledCliStatus bundled_cli_status(const std::optional<PackedAgent>& packed, const std::optional<fs::path>& package,
                                    CliDetectionCache& cache) {
  BundledCliStatus status;
  const auto detected = cache.detect();
  if (packed) status.version = packed->version;
  // The file is tested again here, since it may have gone after it was found; package_path is
  // filled in only when this holds.
  status.available = packed && package && is_regular_entry(*package);
  // JSON text has to be UTF-8, so other bytes in the path are shown replaced.
  if (status.available) status.package_path = utf8_lossy(package->string());
  // Any detected CLI counts as installed, wherever it came from. Being current needs the exact
  // packed version, so a newer one is not current either.
  if (detected) {
    status.installed = true;
    status.installed_version = detected->version;
    status.installed_path = detected->path;
    // Nothing packed, nothing to be current with.
    status.current = packed && detected->version == packed->version;
  }
  return status;
}

Result<std::string> file_sha256_hex(const fs::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return fail(os_error_text(errno));
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) return fail("Could not start a SHA-256 digest");
  // Reading in 64 KiB pieces keeps memory use independent of the package's size.
  std::vector<unsigned char> buf(65536);
  while (true) {
    const ssize_t n = ::read(fd.get(), buf.data(), buf.size());
    if (n < 0) {
      // A signal interrupted the read before any data came; nothing was lost, so it is tried
      // again.
      if (errno == EINTR) continue;
      return fail(os_error_text(errno));
    }
    if (n == 0) break;
    EVP_DigestUpdate(ctx.get(), buf.data(), static_cast<std::size_t>(n));
  }
  std::array<unsigned char, EVP_MAX_MD_SIZE> md{};
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx.get(), md.data(), &len) != 1) return fail("Could not finish a SHA-256 digest");
  std::string hex;
  // Two digits per byte keep leading zeros: 0x0a becomes "0a", and the 32 bytes of a SHA-256
  // become 64 characters.
  for (unsigned int i = 0; i < len; ++i) hex += fmt::format("{:02x}", md[i]);
  return hex;
}

std::mutex& cli_install_lock() {
  // One lock for the whole process, created on first use. It is not recursive, so a caller already
  // holding it must not call install_cli_package.
  static std::mutex lock;
  return lock;
}

Result<std::string> install_cli_package(const fs::path& package, const InstallSettings& settings,
                                        CliDetectionCache& cache) {
  // Tested before taking the lock, so a missing package is answered without waiting for an install
  // in progress.
  if (!is_regular_entry(package)) return fail(std::string(bundled_cli_missing_message));
  std::lock_guard serialised(cli_install_lock());
  TRY(std::string actual, file_sha256_hex(package));
  // An empty or shortened expected checksum differs in length from the 64 digits and is refused
  // like any other mismatch.
  if (!same_hex(actual, settings.expected_sha256))
    return fail(fmt::format("Bundled CLI checksum mismatch (expected {}, got {})", settings.expected_sha256, actual));
  // Looked up before the prefix is created, so a machine without npm is left with no empty folder.
  if (!find_executable_on_path("npm")) return fail(std::string(npm_missing_message));
  std::error_code ec;
  fs::create_directories(settings.prefix, ec);
  // The second test catches a path that exists but is no folder when no error was reported; the
  // message then has no system text to quote.
  if (ec || !fs::is_directory(settings.prefix, ec))
    return fail(fmt::format("Could not create the agent folder {}: {}", utf8_lossy(settings.prefix.string()),
                            ec ? ec.message() : "another file is in its place"));
  const std::string package_text = utf8_lossy(package.string());
  // Into the application's own prefix rather than npm's global one: that is /usr on Debian, which
  // an ordinary user cannot write, and an agent the user installed there or in ~/.local stays as
  // it is. By name: the child's PATH search picks the npm the lookup above found.
  TRY(std::string npm_output,
      run_checked(cli_command("npm", {"install", "--global", "--prefix", settings.prefix.string(), "--no-audit",
                                      "--no-fund", package_text}),
                  settings.npm_seconds));
  // Without this, detection could answer with what it found before npm ran.
  cache.clear();
  const auto detected = cache.detect();
  if (!detected) return fail(std::string(npm_nothing_runs_message));
  // npm can succeed while detection still finds another copy, so the message names the version and
  // path that won.
  if (detected->version != settings.version)
    return fail(fmt::format("npm completed, but the active CLI is still {} at {}; expected {}", detected->version,
                            detected->path, settings.version));
  return fmt::format("Installed and verified Quelmaris CLI {} at {}.\n{}", settings.version, detected->path,
                     npm_output);
}

}  // namespace qd::cli

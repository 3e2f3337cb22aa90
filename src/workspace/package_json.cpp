#include "workspace/package_json.hpp"

#include "core/file_read.hpp"
#include "core/json_record.hpp"
#include "core/utf8_text.hpp"

namespace qd {

namespace {

// The project's own manifest, read for its scripts: real ones, lock-file-sized monorepo roots
// included, stay far below this; it bounds what a planted one makes a listing or validation read.
constexpr std::uint64_t max_package_json_bytes = 4 * 1024 * 1024;

}  // namespace

Result<std::optional<json>> read_package_json(const std::filesystem::path& folder) {
  auto bytes = read_regular_file(folder / "package.json", FollowLinks::Yes, max_package_json_bytes);
  if (!bytes || !is_valid_utf8(*bytes)) return std::optional<json>{};
  // A project's own file: read within the depth limit, so that a hostile one cannot exhaust the
  // stack of whatever walks the tree afterwards.
  auto parsed = parse_json_bounded(*bytes);
  if (!parsed) return fail("Invalid package.json: " + parsed.error());
  return std::optional<json>(std::move(*parsed));
}

}  // namespace qd

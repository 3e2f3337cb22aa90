#include "workspace/package_json.hpp"

#include "core/file_read.hpp"
#include "core/utf8_text.hpp"

namespace qd {

Result<std::optional<json>> read_package_json(const std::filesystem::path& folder) {
  auto bytes = read_regular_file(folder / "package.json");
  if (!bytes || !is_valid_utf8(*bytes)) return std::optional<json>{};
  try {
    return std::optional<json>(json::parse(*bytes));
  } catch (const json::exception& e) {
    return fail(std::string("Invalid package.json: ") + e.what());
  }
}

}  // namespace qd

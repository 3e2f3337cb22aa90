#pragma once
// The resolved command permissions: which plugin commands each window label may call.
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace qd::shell {

struct AclEntry {
  bool local = true;  // granted to the application's own pages only
  std::vector<std::string> windows;
};

struct Acl {
  // Full command name as the page sends it ("plugin:window|title") → entries, main-capability first.
  std::map<std::string, std::vector<AclEntry>, std::less<>> allowed;
  std::vector<std::string> denied;

  bool permits(std::string_view command, std::string_view window_label, bool local_page) const;
};

// The table the application's two capabilities resolve to.
Acl resolved_permissions();

}  // namespace qd::shell

#pragma once
// The packed front end: one Brotli stream per built file, with the policy hash sources the build
// computed. Generated code fills one of these from static data; tests build their own.
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qd::shell {

struct PackedFile {
  std::string_view key;  // "/index.html", "/assets/…"
  std::span<const unsigned char> data;
};

struct PageHashes {
  std::string_view key;
  std::vector<std::string_view> hashes;
};

struct AssetTable {
  std::vector<PackedFile> files;
  // "'sha256-…'" for every packed script, ordered by key.
  std::vector<std::string_view> script_hashes;
  // Hashes of inline scripts and styles per HTML document.
  std::vector<PageHashes> page_hashes;

  const PackedFile* find(std::string_view key) const;
  const PageHashes* page(std::string_view key) const;
};

}  // namespace qd::shell

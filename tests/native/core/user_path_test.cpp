#include "core/user_path.hpp"

#include <gtest/gtest.h>

#include <string>

namespace qd {
namespace {

// What a copy from a document, a file manager or a shell line puts around a path goes; what a
// file's name may itself hold stays.
TEST(UserPath, CleaningTakesOffOnlyWhatAPasteAddsAroundAPath) {
  const struct {
    std::string in, out;
  } cases[] = {
      {"'/srv/notes'", "'/srv/notes'"},  // single quotes are part of names
      {"\"\"/srv/notes\"\"", "/srv/notes"},
      {"\u201C\"/srv/notes\"\u201D", "/srv/notes"},
      {" \u2018/srv/notes\u2019\t\n", "/srv/notes"},
      {"\" /srv/notes \"", " /srv/notes "},  // blanks inside the quotes stay
      {"\" \u201C/srv/notes\u201D \"", " \u201C/srv/notes\u201D "},
      {"\"   \"", "   "},
      {"\u2028/srv/notes\u0085", "/srv/notes"},
      {"\u200B/srv/notes", "\u200B/srv/notes"},  // a zero-width space is no white space
      {"/srv/\xFF", "/srv/\uFFFD"},
      {"\xFF\u3000", "\uFFFD"},
      {"~/notes/", "~/notes"},  // no home folder is put in
      {"/srv/../notes/", "/srv/../notes"},
      {"\u201C/srv/notes//\u201D", "/srv/notes"},
      {"\"/srv/notes\\\"", "/srv/notes"},
      {"\"/srv/notes\"/", "/srv/notes\""},  // quotes go before separators, once
      {"/a//", "/a"},
      {"/a/", "/a/"},
      {"/", "/"},
      {"  \u201C/home/ana/site/\u201D  ", "/home/ana/site"},
      {"\"\u2018/srv/x\"\u2019", "/srv/x"},
      {"////", ""},
      {"/ab/", "/ab"},
      {"/ab\\\\/", "/ab"},
      {"\" /x\"", " /x"},  // whitespace inside the quotes stays
      {"\u00A0/x\u3000", "/x"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(clean_user_path(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace qd

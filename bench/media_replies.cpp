// Reading a 40 MiB provider reply for the members a submission uses, against building the whole
// tree of it, for three kinds of text: fourteen million empty objects, arrays nested 400 deep
// (repeated), and one inline image. Each reading runs in a child process of its own, so that no
// memory an earlier one freed is counted, or reused, by the next.
//
//   bench_media_replies [rounds]
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "core/json_record.hpp"
#include "measure.hpp"
#include "media_byok/adapters.hpp"
#include "media_byok/reply_reader.hpp"

using namespace qd;
using qd::bench::Clock;

namespace {

constexpr std::size_t reply_bytes = 40u << 20;

std::string empty_objects() {
  std::string t = "[";
  t.reserve(reply_bytes + 4);
  while (t.size() + 6 < reply_bytes) t += "{},";
  return t + "{}]";
}

std::string nested() {
  std::string t = "[";
  const std::string one = std::string(400, '[') + "1" + std::string(400, ']') + ",";
  while (t.size() + 2 * one.size() < reply_bytes) t += one;
  return t + "1]";
}

std::string inline_image() {
  std::string t = R"({"created":1,"data":[{"b64_json":")";
  t.resize(reply_bytes - 4, 'A');
  return t + "\"}]}";
}

// Runs `read` in a child `rounds` times; prints the median time and the peak growth.
void measure(const char* what, const std::string& text, int rounds, const std::function<bool(const std::string&)>& read) {
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return;
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(pipe_fds[0]);
    std::vector<double> times;
    bench::PeakGrowth growth;
    bool ok = true;
    for (int r = 0; r < rounds; ++r) {
      const auto start = Clock::now();
      ok = read(text) && ok;
      times.push_back(bench::seconds_since(start));
    }
    char line[200];
    const int n = std::snprintf(line, sizeof line, "%-44s %8.1f ms   peak growth %5.2fx the text%s\n", what,
                                bench::median(times) * 1000, growth.times(text.size()), ok ? "" : "  (refused)");
    if (::write(pipe_fds[1], line, static_cast<std::size_t>(n)) < 0) std::_Exit(1);
    std::_Exit(0);
  }
  ::close(pipe_fds[1]);
  char buf[256];
  const ssize_t n = ::read(pipe_fds[0], buf, sizeof buf - 1);
  ::close(pipe_fds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  if (n > 0) std::fwrite(buf, 1, static_cast<std::size_t>(n), stdout);
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  struct Form {
    const char* name;
    std::string text;
  };
  const Form forms[] = {{"empty objects", empty_objects()}, {"arrays nested 400 deep", nested()},
                        {"one inline image", inline_image()}};
  for (const auto& f : forms) {
    std::printf("%s, %zu bytes\n", f.name, f.text.size());
    measure("  the members a submission reads", f.text, rounds, [](const std::string& t) {
      return media::read_json_part(t, media::submission_reply_shape()).has_value();
    });
    measure("  the whole tree", f.text, rounds, [](const std::string& t) { return parse_json_strict(t).has_value(); });
  }
  return 0;
}

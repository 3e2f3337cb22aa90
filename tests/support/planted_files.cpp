/*
 * Creates awkward files at a given path and runs code against them under limits on time and
 * memory. plant() clears the path before creating the chosen kind, and within_deadline() sets its
 * limits inside a fresh process, so they do not touch the calling test.
 */
#include "support/planted_files.hpp"

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "support/fresh_process.hpp"

namespace qd::test {

namespace fs = std::filesystem;

const char* planted_name(Planted kind) {
  switch (kind) {
    case Planted::Fifo: return "a FIFO";
    case Planted::DevZeroLink: return "a link to /dev/zero";
    case Planted::Huge: return "a 100 MB file";
  }
  return "?";
}

void plant(const fs::path& p, Planted kind) {
  std::error_code ec;
  fs::create_directories(p.parent_path(), ec);
  // Removes a link itself, not its target, so planting over an earlier /dev/zero link works.
  fs::remove_all(p, ec);
  switch (kind) {
    case Planted::Fifo:
      ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0) << p << ": " << std::strerror(errno);
      return;
    case Planted::DevZeroLink:
      fs::create_symlink("/dev/zero", p, ec);
      ASSERT_FALSE(ec) << p << ": " << ec.message();
      return;
    case Planted::Huge: {
      // The file starts with "{" and reads as zero bytes from there on.
      std::ofstream(p, std::ios::binary) << "{";
      fs::resize_file(p, 100'000'000, ec);
      ASSERT_FALSE(ec) << p << ": " << ec.message();
      return;
    }
  }
}

namespace {

// The address space the process holds now, from /proc/self/statm (pages).
std::uint64_t address_space_bytes() {
  std::ifstream statm("/proc/self/statm");
  std::uint64_t pages = 0;
  statm >> pages;
  return pages * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
}

}  // namespace

void within_deadline(std::chrono::milliseconds deadline, const std::function<void()>& body) {
  in_fresh_process([&] {
    // A read that never ends is cut off by the alarm; one that never stops growing, by the bound.
    const rlim_t bound = address_space_bytes() + (2ull << 30);
    // The hard limit is lowered too, so an unprivileged body cannot raise the bound again.
    struct rlimit limit{bound, bound};
    ASSERT_EQ(::setrlimit(RLIMIT_AS, &limit), 0);
    ::alarm(static_cast<unsigned>(deadline.count() * 5 / 1000 + 2));
    // The alarm leaves room beyond the deadline: 2000 ms gives 2000 * 5 / 1000 + 2 = 12 seconds. A
    // body that is merely late thus reaches the check below and reports its time, while a stuck
    // one dies by signal.
    const auto start = std::chrono::steady_clock::now();
    body();
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    EXPECT_LE(took.count(), deadline.count()) << "answered only after " << took.count() << " ms";
  });
}

}  // namespace qd::test

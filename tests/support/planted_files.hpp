#pragma once
// What a hostile or broken set-up leaves under a name the app reads as its own file, and a way to
// run the code that meets it with a deadline and a memory bound, so that a read that waits for
// ever or swells without end fails the test instead of holding or exhausting the machine.
#include <chrono>
#include <filesystem>
#include <functional>

namespace qd::test {

enum class Planted {
  Fifo,         // a named pipe with no writer: a blocking open waits for one for ever
  DevZeroLink,  // a link to /dev/zero: a read to the end never ends and never stops growing
  Huge,         // a regular (sparse) file of 100 MB
};

inline constexpr Planted every_planted[] = {Planted::Fifo, Planted::DevZeroLink, Planted::Huge};

const char* planted_name(Planted kind);

// Replaces whatever is at p (creating its folders) with `kind`.
void plant(const std::filesystem::path& p, Planted kind);

// Runs body in a fresh process (test::in_fresh_process) whose address space is bounded (2 GiB
// over what it holds at the start) and which is killed when body has not returned after a few
// times `deadline`; body's own checks fail the calling test, and so does a body that took longer
// than `deadline`.
void within_deadline(std::chrono::milliseconds deadline, const std::function<void()>& body);

}  // namespace qd::test

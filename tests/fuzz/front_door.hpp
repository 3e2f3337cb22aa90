#pragma once
// The fuzz target over the bridge's front door: the page's message envelope, every command's
// argument decoding through the real dispatcher, and the plugin argument readers. It has
// libFuzzer's two entry points, so a clang build can link it against libFuzzer; with g++ the replay
// driver in fuzz_main.cpp calls them.
//
// One input is a header line and a body:
//   envelope                    body: the text a page posts, exactly as posted
//   command <name> [flags]      body: the arguments object as JSON text; flags: window=<label>,
//                               nowindow, url=<page url>, bytes (the call carried raw bytes)
//   plugin <full name>          body: the plugin call's arguments as JSON text
//   record <RecordName>         body: JSON for one argument record's reader
//   file <file name>            body: the text of a state file the app reads at start-up
// "@ROOT@" anywhere stands for the sandbox folder, whose "project" folder holds a small project
// with the awkward entries (a FIFO, links out and in circles, a name that is not UTF-8).
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv);
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace qd::fuzz {

// Header lines of every target the driver may switch an input to, and texts worth trying in any
// string slot.
struct Vocabulary {
  std::vector<std::string> headers;
  std::vector<std::string> strings;
};
const Vocabulary& vocabulary();

// Called with the input that showed a fault just before the target aborts. A late second reply
// belongs to an earlier input than the one running, so the driver saves this one, not its own.
void set_failure_hook(std::function<void(std::string_view input)> hook);

// Called on whichever thread answers a command call, as it answers. What a task's thread does
// after that is clean-up whose timing varies; the driver stops counting it there.
void set_answer_hook(void (*hook)());

// Waits for work still running, ends what the target started and returns what it saw.
std::string finish();

// The input as one line of C-style escapes, which reads back byte for byte.
std::string escaped(std::string_view bytes);

}  // namespace qd::fuzz

#pragma once
// What the bridge's files share: the marks that tell one kind of page message from another, the
// sizes the page script is filled in with, and what one file calls in another.
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace qd::shell {

struct CallQueue;

// The page sends a message longer than this in parts. JavaScriptCore hands over a string's text
// at roughly 100 MB/s on a busy machine: a part takes the main thread a few milliseconds, a whole
// 16 MB message well over a hundred.
constexpr std::size_t kMessagePartChars = 256 * 1024;
constexpr char kMorePart = '\x01';
constexpr char kLastPart = '\x02';
// A message's first part says so, and every part names its message: a document that is going
// away can go on sending parts after the next one has started, and each message must be joined
// from its own parts alone.
constexpr char kFirstPart = '\x04';
// Before its parts, a large message is announced with its command's name and what it touches: it
// takes its place in the window's call order there, so that the small calls the page sends while
// its parts are on their way can go ahead of it unless they touch what it touches.
constexpr char kAnnounce = '\x05';
// A page's request for a part of a large reply: answered at once, outside the window's calls.
constexpr char kReplyPart = '\x03';

// An announcement names the command and carries its arguments without their long texts (a file's
// content, a paste), so that what the message touches (a file, a terminal) is known before its
// parts arrive. A text longer than this is left out; arguments longer than that together are left
// out whole, and the message is then taken to touch everything.
constexpr std::size_t kSketchTextChars = 4096;
constexpr std::size_t kSketchChars = 64 * 1024;

// bridge_page.js as the build packed it, its marks ("$name$") not yet filled.
extern const std::string_view bridge_page_script;

// bridge_page.cpp: the script a top frame of an app page is given at document start.
std::string page_shim(const std::string& token);

// One part of a large reply: a slice of the reply's own text, which it keeps alive until it has
// been handed over, so that a part is never copied before JavaScriptCore reads it.
struct ReplySlice {
  std::shared_ptr<const std::string> text;
  std::size_t begin = 0;
  std::size_t end = 0;
  std::string_view view() const { return text ? std::string_view(*text).substr(begin, end - begin) : std::string_view(); }
};

// bridge_reply.cpp: the part a page asks for, or an empty slice.
ReplySlice reply_part(CallQueue& window_calls, std::string_view request);

}  // namespace qd::shell

#pragma once
// A command called through a real dispatcher the way the bridge calls it, and its reply waited
// for, whichever thread gives it.
#include <string_view>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/dispatcher.hpp"

namespace qd::test {

// The page the window `main` shows when it shows the packed front end, as the bridge reports it:
// the caller the project, terminal and account commands answer.
inline constexpr const char* main_page_url = "drelvaunt://localhost/index.html";

struct Answer {
  Reply reply;
  std::thread::id thread;  // the thread the reply was given on
};

// The reply to name with args from `caller`. A command the table does not hold fails the test
// and answers Reply::failure("not handled") instead of waiting for ever.
Answer answer_of(const Dispatcher& dispatcher, std::string_view name, const nlohmann::json& args, CallContext caller);

inline Reply call_and_wait(const Dispatcher& dispatcher, std::string_view name, const nlohmann::json& args,
                           CallContext caller) {
  return answer_of(dispatcher, name, args, std::move(caller)).reply;
}

}  // namespace qd::test

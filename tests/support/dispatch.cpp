#include "support/dispatch.hpp"

#include <gtest/gtest.h>

#include <future>
#include <memory>

namespace qd::test {

Answer answer_of(const Dispatcher& dispatcher, std::string_view name, const nlohmann::json& args, CallContext caller) {
  // Shared with the reply function, which may outlive this call when a command answers late.
  auto answer = std::make_shared<std::promise<Answer>>();
  auto answered = answer->get_future();
  const bool handled = dispatcher.invoke(name, args, std::move(caller), [answer](Reply r) {
    answer->set_value({std::move(r), std::this_thread::get_id()});
  });
  EXPECT_TRUE(handled) << name;
  if (!handled) return {Reply::failure("not handled"), std::this_thread::get_id()};
  return answered.get();
}

}  // namespace qd::test

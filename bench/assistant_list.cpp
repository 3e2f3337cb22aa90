// assistant_list over 100 stored conversations of about 40 KB each, half of them on the Ostrel
// route with a sign-in in the real keyring, against encoding the same result array to JSON text
// in the same run. The first call parses every file; later ones find them unchanged.
//
//   tests/support/with-session bench_assistant_list [runs, default 30]
//
// Prints the uncached first call, the medians of both and their ratio. Runs in a temporary data
// folder of its own; the sign-in it stores is removed at the end.
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "assistant/commands.hpp"
#include "assistant/conversation.hpp"
#include "assistant/store.hpp"
#include "core/atomic_write.hpp"
#include "core/dispatcher.hpp"
#include "core/uuid.hpp"
#include "core/vault.hpp"
#include "measure.hpp"
#include "support/headless_host.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using qd::bench::median;
using namespace qd;
using namespace qd::assistant;

using test::QuietHost;

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

// Twenty exchanges of prose, about 40 KB in all.
Conversation sample(std::size_t i, const std::string& user_id) {
  Conversation c;
  c.id = new_uuid_v4();
  c.title = "Conversation " + std::to_string(i);
  c.route = i % 2 ? "ostrel" : "byok";
  c.owner = i % 2 ? "ostrel:" + user_id : "byok-local";
  c.workspace_id = "ws-" + std::to_string(i % 7);
  c.workspace_name = "Project " + std::to_string(i % 7);
  c.updated_at = 1'700'000'000'000ull + i * 1000;
  std::string prose;
  while (prose.size() < 1480) prose += "Plan the launch post, the caption in two lengths and a \"brief\" for the video. ";
  for (int k = 0; k < 20; ++k) {
    const std::string rid = new_uuid_v4();
    c.messages.push_back({new_uuid_v4(), rid, "user", prose.substr(0, 150), MessageStatus::Complete, "", {}});
    c.messages.push_back({new_uuid_v4(), rid, "assistant", prose, MessageStatus::Complete,
                          "Text response received from your provider.", {}});
  }
  return c;
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 30;
  if (!std::getenv("QD_IN_SESSION")) {
    std::fprintf(stderr, "run it inside tests/support/with-session: it stores a sign-in in the keyring\n");
    return 2;
  }
  char dir_template[] = "/var/tmp/qd-bench-assistant-XXXXXX";
  if (!::mkdtemp(dir_template)) return 1;
  const std::filesystem::path root = dir_template;
  ::setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);

  const std::string user_id = "bench-user";
  if (!vault_write_secret(ostrel_account_name, serialize_account({"bench-token", user_id, "bench@ostrel.example"}))) {
    std::fprintf(stderr, "could not store the sign-in\n");
    return 1;
  }
  std::size_t bytes = 0;
  for (std::size_t i = 0; i < 100; ++i) {
    const Conversation c = sample(i, user_id);
    const std::string text = encode_conversation(c).dump();
    bytes += text.size();
    if (!write_private_atomic(root / "data" / "io.quelmaris.drelvaunt" / "assistant" / (c.id + ".json"), text)) return 1;
  }

  QuietHost host;
  Dispatcher dispatcher(nullptr);  // the lane's work, timed on this thread
  register_assistant_commands(dispatcher, AssistantServices{});
  CallContext caller;
  caller.app = &host;
  caller.window_label = "main";
  caller.page_url = "drelvaunt://localhost/index.html";
  std::size_t answer_bytes = 0;
  auto list_once = [&] {
    const auto t = Clock::now();
    dispatcher.invoke("assistant_list", nlohmann::json::object(), caller, [&](Reply r) {
      if (!r.ok) std::fprintf(stderr, "assistant_list: %s\n", r.message.c_str());
      answer_bytes = r.json_text.size();
    });
    return ms_since(t);
  };

  const double first = list_once();
  auto listed = list_conversations();
  if (!listed || listed->size() != 100) {
    std::fprintf(stderr, "listing: %s\n", listed ? "not all 100 shown" : listed.error().c_str());
    return 1;
  }
  std::vector<double> list_ms, encode_ms, vault_ms;
  for (int r = 0; r < runs; ++r) {
    list_ms.push_back(list_once());
    const auto t = Clock::now();
    std::size_t encoded = 0;
    {
      nlohmann::ordered_json out = nlohmann::ordered_json::array();
      for (const auto& c : *listed) out.push_back(encode_conversation(c));
      encoded = out.dump().size();
    }
    encode_ms.push_back(ms_since(t));
    if (encoded != answer_bytes) std::fprintf(stderr, "answers differ in size\n");

    const auto v = Clock::now();
    (void)load_ostrel_account();
    vault_ms.push_back(ms_since(v));
  }

  (void)vault_write_secret(ostrel_account_name, std::nullopt);
  std::error_code ec;
  std::filesystem::remove_all(root, ec);

  const double list = median(list_ms), encode = median(encode_ms);
  std::printf("100 conversations, %.1f MB stored, %.1f MB answered\n", bytes / 1e6, answer_bytes / 1e6);
  std::printf("assistant_list, first call (every file parsed): %.2f ms\n", first);
  std::printf("assistant_list, unchanged files (median of %d):  %.2f ms\n", runs, list);
  std::printf("encoding the same array to JSON (median):       %.2f ms\n", encode);
  std::printf("one read of the sign-in from the vault (median): %.2f ms\n", median(vault_ms));
  std::printf("ratio list / encode: %.2f\n", list / encode);
  return 0;
}

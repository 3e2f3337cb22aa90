// ecosystem_activity over a full history: 200 receipts as large as their checks allow, written
// through record_local_run until the file stands near its 4 MiB bound, and a campaign-worker
// state file with 50 publication receipts. Each call is set against a yardstick that does the
// least the call itself has to do in the same state, interleaved with it in the same run:
// - cold: runs.json was just rewritten (one letter changed), so the command's copy of its last
//   read is of no use; the yardstick reads and parses both files.
// - warm: runs.json is as the command last read it, and old enough that its stamp can be trusted
//   (a file changed in the last two seconds is looked at again); the command finds the stamp
//   equal and reads nothing, so the yardstick takes the file's stamp, reads and parses the
//   state file, which the command reads afresh on every call, and copies the receipts' JSON
//   text, held written, into a reply-sized buffer, which the reply has to carry.
//
//   bench_ecosystem_activity [runs, default 30]
//
// Prints the medians and ratio of each pair. Runs in a temporary data folder of its own.
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "core/app_state.hpp"
#include "core/atomic_write.hpp"
#include "core/dispatcher.hpp"
#include "core/file_read.hpp"
#include "core/settings.hpp"
#include "core/task_pool.hpp"
#include "core/uuid.hpp"
#include "ecosystem/commands.hpp"
#include "ecosystem/receipts.hpp"
#include "measure.hpp"
#include "support/headless_host.hpp"
#ifdef QD_HAVE_NATIVE_SOCIAL
#include "native_social/device_state.hpp"
#include "native_social/status.hpp"
#endif

namespace {

using Clock = std::chrono::steady_clock;
using qd::bench::median;
using namespace qd;
namespace fs = std::filesystem;
// The yardstick reads the same files the commands read, under their largest cap.
constexpr std::uint64_t bench_read_cap = 64ull * 1024 * 1024;

class WindowlessHost : public test::QuietHost {
 public:
  bool window_exists(std::string_view) override { return false; }
};

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

// Prose with quotes, a few line breaks and non-ASCII text, cut to `bytes`.
std::string text_of(std::size_t bytes, std::size_t seed) {
  std::string s;
  const std::string piece = "Step " + std::to_string(seed) + ": ran \"npm test\"\n\tall green — ✓ ";
  while (s.size() < bytes) s += piece;
  s.resize(bytes);
  while (!s.empty() && (static_cast<unsigned char>(s.back()) & 0xC0) == 0x80) s.pop_back();
  if (!s.empty() && static_cast<unsigned char>(s.back()) >= 0xC0) s.pop_back();
  return s;
}

json device_state() {
  json history = json::array();
  for (int i = 0; i < 50; ++i)
    history.push_back({{"id", new_uuid_v4()},
                       {"status", i % 5 ? "published" : "failed"},
                       {"payload", {{"platform", i % 2 ? "instagram" : "tiktok"}, {"caption", text_of(600, i)}}},
                       {"post_url", "https://social.example/p/" + std::to_string(i)},
                       {"result", text_of(300, i + 1)}});
  json bindings = json::object();
  for (int i = 0; i < 6; ++i)
    bindings["b" + std::to_string(i)] = {{"account_id", "a" + std::to_string(i)}, {"platform", "instagram"},
                                         {"identity", "@maker"}, {"display_name", "Maker"}};
  return {{"publicationHistory", history}, {"bindings", bindings}, {"scheduleEnabled", true},
          {"workerStatus", {{"state", "idle"}}}, {"inbox", json::array()}};
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, atoi(argv[1])) : 30;
  char tmpl[] = "/tmp/qd-bench-activity-XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  const fs::path root = tmpl;
  setenv("HOME", (root / "home").c_str(), 1);
  setenv("XDG_DATA_HOME", (root / "home/.local/share").c_str(), 1);
  setenv("XDG_CONFIG_HOME", (root / "home/.config").c_str(), 1);

  WindowlessHost host;
  AppState state;
  state.settings = std::make_shared<SettingsSlot>();
  TaskPool pool;
  Dispatcher d(&pool);
  ecosystem::EcosystemServices services;
#ifdef QD_HAVE_NATIVE_SOCIAL
  services.social_status = social::social_status;
#endif
  ecosystem::register_ecosystem_commands(d, services);
  CallContext ctx;
  ctx.app = &host;
  ctx.state = &state;
  ctx.window_label = "main";
  ctx.page_url = "drelvaunt://localhost/index.html";
  auto call = [&](std::string_view name, json args) {
    std::promise<Reply> p;
    d.invoke(name, std::move(args), ctx, [&](Reply r) { p.set_value(std::move(r)); });
    return p.get_future().get();
  };

  for (int i = 0; i < 200; ++i) {
    ecosystem::LocalRun r;
    r.id = new_uuid_v4();
    r.title = text_of(ecosystem::max_title_bytes, i);
    r.workspace = "/home/user/projects/" + text_of(3900, i);
    r.status = i % 4 ? "complete" : "running";
    r.summary = text_of(ecosystem::max_summary_bytes, i);
    const Reply rec = call("record_local_run", {{"run", json::parse(ecosystem::local_run_to_json(r).dump())}});
    if (!rec.ok) {
      std::fprintf(stderr, "recording failed: %s\n", rec.message.c_str());
      return 1;
    }
  }
  const fs::path runs_file = *ecosystem::activity_runs_path();
  const fs::path state_file = root / "home/.local/share/io.quelmaris.drelvaunt/social-automation/device-state.json";
  fs::create_directories(state_file.parent_path());
  if (!write_private_atomic(state_file, device_state().dump())) return 1;
  std::printf("runs.json %ju bytes, device-state.json %ju bytes\n", static_cast<std::uintmax_t>(fs::file_size(runs_file)),
              static_cast<std::uintmax_t>(fs::file_size(state_file)));
#ifndef QD_HAVE_NATIVE_SOCIAL
  std::printf("(no campaign-worker module in this build: the state file is only read by the floor)\n");
#endif

  // Two texts of the history that differ in one letter of a summary, both valid: writing the
  // other one before a call makes the command's copy of the file stale.
  const std::string history_a = *read_regular_file(runs_file, FollowLinks::Yes, bench_read_cap);
  std::string history_b = history_a;
  if (const auto at = history_b.find("Step "); at != std::string::npos) history_b[at] = 's';
  if (history_b == history_a) return std::fprintf(stderr, "no letter to change in the history\n"), 1;
  bool wrote_b = false;

  std::vector<double> cold_body, cold_floor, warm_body, warm_floor;
  std::size_t sink = 0;
  const auto activity = [&](std::vector<double>& into) {
    auto t = Clock::now();
    const Reply r = call("ecosystem_activity", json::object());
    into.push_back(ms_since(t));
    if (!r.ok) {
      std::fprintf(stderr, "activity failed: %s\n", r.message.c_str());
      std::exit(1);
    }
    sink += r.json_text.size();
  };
  const auto read_both = [&](std::string& runs_text, std::string& state_text) {
    auto a = read_regular_file(runs_file, FollowLinks::Yes, bench_read_cap);
    auto b = read_regular_file(state_file, FollowLinks::Yes, bench_read_cap);
    if (!a || !b) std::exit(1);
    runs_text = std::move(*a);
    state_text = std::move(*b);
  };
  const auto cold_yardstick = [&] {
    auto t = Clock::now();
    std::string runs_text, state_text;
    read_both(runs_text, state_text);
    auto pa = parse_json_strict(runs_text);
    auto pb = parse_json_strict(state_text);
    cold_floor.push_back(ms_since(t));
    sink += pa ? pa->size() : 0;
    sink += pb ? pb->size() : 0;
  };
  // The receipts as the command shows them, written once, for the warm yardstick's copy.
  std::string shown_text;
  const auto hold_shown = [&] {
    ordered_json shown = ordered_json::array();
    auto parsed = parse_json_strict(wrote_b ? history_b : history_a);
    if (!parsed) std::exit(1);
    for (const auto& item : *parsed) {
      ordered_json o = ordered_json::object();
      for (const char* key : {"id", "title", "workspace", "status", "summary", "updatedAt"}) o[key] = item[key];
      o["session"] = "";
      shown.push_back(std::move(o));
    }
    shown_text = shown.dump();
  };
  const auto warm_yardstick = [&] {
    auto t = Clock::now();
    struct stat st{};
    if (::stat(runs_file.c_str(), &st) != 0) std::exit(1);
    auto b = read_regular_file(state_file, FollowLinks::Yes, bench_read_cap);
    if (!b) std::exit(1);
    auto pb = parse_json_strict(*b);
    std::string written;
    written.reserve(shown_text.size() + 64);
    written += shown_text;
    warm_floor.push_back(ms_since(t));
    sink += written.size() + st.st_size % 7;
    sink += pb ? pb->size() : 0;
  };
  const auto make_stale = [&] {
    wrote_b = !wrote_b;
    if (!write_private_atomic(runs_file, wrote_b ? history_b : history_a)) std::exit(1);
  };

  // Cold: the file changed since the command last read it, for the call and the yardstick alike;
  // which of the two goes first alternates.
  for (int i = 0; i < runs; ++i) {
    make_stale();
    if (i % 2 == 0) {
      activity(cold_body);
      cold_yardstick();
    } else {
      cold_yardstick();
      activity(cold_body);
    }
  }
  // Warm: the command has read the file as it stands, and the file has settled.
  hold_shown();
  std::this_thread::sleep_for(std::chrono::milliseconds(2100));
  activity(warm_body);
  warm_body.clear();
  const std::uint64_t reads_before = ecosystem::activity_history_reads();
  for (int i = 0; i < runs; ++i) {
    activity(warm_body);
    warm_yardstick();
    warm_yardstick();
    activity(warm_body);
  }
  const std::uint64_t warm_reads = ecosystem::activity_history_reads() - reads_before;
  const double cb = median(cold_body), cf = median(cold_floor);
  const double wb = median(warm_body), wf = median(warm_floor);
  std::printf("cold: ecosystem_activity median %.2f ms, read+parse median %.2f ms, ratio %.2f\n", cb, cf, cb / cf);
  std::printf(
      "warm: ecosystem_activity median %.2f ms (%ju reads of runs.json in %d calls), stat+parse state+copy runs text "
      "median %.2f ms, ratio %.2f (%zu)\n",
      wb, static_cast<std::uintmax_t>(warm_reads), 2 * runs, wf, wb / wf, sink % 10);
  fs::remove_all(root);
  return 0;
}

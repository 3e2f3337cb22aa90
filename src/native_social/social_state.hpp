#pragma once
// The campaign worker's shared state: one per process, made at start-up and held in AppState.
// Nothing here is persisted; every map only grows for the life of the process.
#include <atomic>
#include <cstdint>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json_record.hpp"
#include "core/result.hpp"

namespace qd::social {

inline constexpr std::string_view poisoned_lock_message = "poisoned lock: another task failed inside";

// A mutex around a value that remembers when a holder left by an exception: the value may then
// be half-changed, so every later lock is refused instead of handing it out.
template <class T>
class Guarded {
 public:
  class Lock {
   public:
    Lock(Lock&& other) noexcept
        : owner_(std::exchange(other.owner_, nullptr)), lock_(std::move(other.lock_)), exceptions_(other.exceptions_) {}
    Lock& operator=(Lock&&) = delete;
    Lock(const Lock&) = delete;
    ~Lock() {
      if (owner_ && std::uncaught_exceptions() > exceptions_) owner_->poisoned_.store(true);
    }
    T& operator*() const { return owner_->value_; }
    T* operator->() const { return &owner_->value_; }

   private:
    friend class Guarded;
    Lock(Guarded* owner, std::unique_lock<std::mutex> lock)
        : owner_(owner), lock_(std::move(lock)), exceptions_(std::uncaught_exceptions()) {}
    Guarded* owner_;
    std::unique_lock<std::mutex> lock_;
    int exceptions_;
  };

  Guarded() = default;
  explicit Guarded(T value) : value_(std::move(value)) {}

  Result<Lock> lock() {
    std::unique_lock<std::mutex> held(mutex_);
    if (poisoned_.load()) return fail(std::string(poisoned_lock_message));
    return Lock(this, std::move(held));
  }
  bool poisoned() const { return poisoned_.load(); }

 private:
  std::mutex mutex_;
  std::atomic<bool> poisoned_{false};
  T value_{};
};

struct Nothing {};

// One temporary upload this process wrote.
struct UploadRecord {
  std::uint64_t id = 0;
  std::string filename;  // the full path of the written file
  std::uint64_t file_size = 0;
  bool exists = true;
};

// {id, filename, fileSize, exists, state, danger, byExtensionId}, in that order.
ordered_json upload_record_json(const UploadRecord& record);

using EventQueue = Guarded<std::vector<json>>;

struct NativeSocialState {
  // DevTools events waiting for the console; shared with the listeners of attached windows.
  std::shared_ptr<EventQueue> events = std::make_shared<EventQueue>();
  // Source of upload ids and part of tab ids; fetch-and-add only.
  std::atomic<std::uint64_t> next_id{0};
  // Tab id to the label of the publication window that shows it.
  Guarded<std::map<std::uint64_t, std::string>> tabs;
  // Serialises every read-modify-write of the state file.
  Guarded<Nothing> storage_lock;
  Guarded<std::map<std::uint64_t, UploadRecord>> uploads;
  // Tabs whose DevTools events are subscribed.
  Guarded<std::set<std::uint64_t>> debugger_tabs;
};

}  // namespace qd::social

#pragma once
// Locking the private keyring session's default collection, for tests of what the vault's users
// do with a locked collection. Inside tests/support/with-session only: its keyring password is
// the one this unlocks with.
#include <string>

typedef struct _SecretService SecretService;
typedef struct _SecretCollection SecretCollection;

namespace qd::test {

// Unlocks a collection with the keyring's master password, the way the session script unlocked
// it; the Secret Service's own Unlock would need a prompt.
bool unlock_with_password(const char* collection_path);

// Locks the default collection for its lifetime, and unlocks it again at its end (a failed
// unlock fails the test).
class LockedDefaultCollection {
 public:
  LockedDefaultCollection();
  ~LockedDefaultCollection();
  LockedDefaultCollection(const LockedDefaultCollection&) = delete;
  LockedDefaultCollection& operator=(const LockedDefaultCollection&) = delete;
  bool locked() const { return locked_; }

 private:
  SecretService* service_ = nullptr;
  SecretCollection* collection_ = nullptr;
  std::string path_;
  bool locked_ = false;
};

}  // namespace qd::test

/*
 * Locks the default keyring collection for a test and unlocks it afterwards. The constructor finds
 * and locks it through libsecret and keeps its object path; the destructor hands that path to
 * unlock_with_password, which makes its own D-Bus calls. If a constructor step fails, locked_
 * stays false and the destructor unlocks nothing, so a test should check locked() first.
 */
#include "support/vault_lock.hpp"

#include <gio/gio.h>
#include <libsecret/secret.h>

#include <gtest/gtest.h>

namespace qd::test {

bool unlock_with_password(const char* collection_path) {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) {
    if (error) g_error_free(error);
    return false;
  }
  // The call takes over the floating parameter variant, so it is not released here.
  GVariant* opened = g_dbus_connection_call_sync(
      bus, "org.freedesktop.secrets", "/org/freedesktop/secrets", "org.freedesktop.Secret.Service", "OpenSession",
      g_variant_new("(sv)", "plain", g_variant_new_string("")), nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
  if (!opened) {
    g_error_free(error);
    g_object_unref(bus);
    return false;
  }
  GVariant* output = nullptr;
  const char* session = nullptr;
  // The "v" gives output a reference of its own, released below, while "&o" only borrows session
  // from opened, which must therefore live until secret is built.
  g_variant_get(opened, "(v&o)", &output, &session);
  const char password[] = "test-password";
  GVariant* secret = g_variant_new("(o@ay@ays)", session, g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, "", 0, 1),
                                   g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, password, sizeof password - 1, 1),
                                   "text/plain");
  GVariant* done = g_dbus_connection_call_sync(
      bus, "org.freedesktop.secrets", "/org/freedesktop/secrets", "org.gnome.keyring.InternalUnsupportedGuiltRiddenInterface",
      "UnlockWithMasterPassword", g_variant_new("(o@(oayays))", collection_path, secret), nullptr,
      G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
  const bool ok = done != nullptr;
  if (done) g_variant_unref(done);
  if (error) g_error_free(error);
  g_variant_unref(output);
  g_variant_unref(opened);
  g_object_unref(bus);
  return ok;
}

LockedDefaultCollection::LockedDefaultCollection() {
  service_ = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, nullptr);
  if (!service_) return;
  collection_ =
      secret_collection_for_alias_sync(service_, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, nullptr);
  if (!collection_) return;
  path_ = g_dbus_proxy_get_object_path(G_DBUS_PROXY(collection_));
  GList objects{collection_, nullptr, nullptr};
  // One object is passed in, so only a count of 1 means it was locked.
  locked_ = secret_service_lock_sync(service_, &objects, nullptr, nullptr, nullptr) == 1;
}

LockedDefaultCollection::~LockedDefaultCollection() {
  if (locked_) {
    EXPECT_TRUE(unlock_with_password(path_.c_str())) << "the collection stayed locked";
  }
  if (collection_) g_object_unref(collection_);
  if (service_) g_object_unref(service_);
}

}  // namespace qd::test

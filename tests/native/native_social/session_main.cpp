// These tests keep the device token in a real keyring and lock its collection, so this binary
// runs in a keyring session of its own.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/own_session.hpp"

int main(int argc, char** argv) {
  qd::test::restart_in_own_session(argc, argv, "QD_SOCIAL_OWN_SESSION");
  ::testing::InitGoogleMock(&argc, argv);
  return RUN_ALL_TESTS();
}

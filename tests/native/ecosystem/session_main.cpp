// These tests lock the keyring's default collection, which would make vault calls of every other
// test binary fail meanwhile, so this binary runs in a keyring session of its own.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/own_session.hpp"

int main(int argc, char** argv) {
  qd::test::restart_in_own_session(argc, argv, "QD_ECOSYSTEM_OWN_SESSION");
  ::testing::InitGoogleMock(&argc, argv);
  return RUN_ALL_TESTS();
}

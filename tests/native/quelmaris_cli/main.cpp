// The application's own start-up step comes first here too: SIGPIPE ignored, so a write to an
// agent that has exited fails instead of ending the process.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/supervised.hpp"

int main(int argc, char** argv) {
  qd::ignore_broken_pipe_signal();
  ::testing::InitGoogleMock(&argc, argv);
  return RUN_ALL_TESTS();
}

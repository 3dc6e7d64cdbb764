#include "platform/single_instance.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

using namespace zetrona::platform;

TEST(SingleInstance, SecondHolderIsRefusedUntilTheFirstEnds) {
  std::string name = "ZetronaTest_" + std::to_string(::getpid());
  InstanceLock first = acquire_instance_lock(name);
  ASSERT_EQ(first.state, InstanceLock::State::held) << first.error;
  EXPECT_EQ(acquire_instance_lock(name).state, InstanceLock::State::already_running);
  EXPECT_EQ(acquire_instance_lock(name + "_other").state, InstanceLock::State::held);
  ::close(first.fd);  // what the end of the process does
  EXPECT_EQ(acquire_instance_lock(name).state, InstanceLock::State::held);
  EXPECT_EQ(acquire_instance_lock(std::string(200, 'n')).state, InstanceLock::State::failed);
}

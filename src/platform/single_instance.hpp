// One running instance per machine. The lock is an abstract Unix socket bound under the lock's
// name: the first process to bind it holds it until it ends (the system releases it even after a
// crash, no stale file is left behind); a second bind of the same name is refused.
#pragma once

#include <string>

namespace zetrona::platform {

inline constexpr const char* SINGLE_INSTANCE_NAME = "Global\\ZetronaAI_SingleInstance_Mutex";

struct InstanceLock {
  enum class State { held, already_running, failed };
  State state = State::failed;
  std::string error;  // when failed
  int fd = -1;        // kept open for the life of the process
};

// Takes the lock `name`. The descriptor is never closed by hand: it is released when the process ends.
InstanceLock acquire_instance_lock(const std::string& name = SINGLE_INSTANCE_NAME);

}  // namespace zetrona::platform

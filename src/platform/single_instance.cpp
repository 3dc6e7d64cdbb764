#include "platform/single_instance.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>

namespace zetrona::platform {

InstanceLock acquire_instance_lock(const std::string& name) {
  InstanceLock lock;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Abstract namespace: a leading zero byte, then the name (no file on disk).
  if (name.size() + 1 > sizeof(addr.sun_path)) {
    lock.error = "nom de verrou trop long";
    return lock;
  }
  std::memcpy(addr.sun_path + 1, name.data(), name.size());
  socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    lock.error = std::string("socket : ") + std::strerror(errno);
    return lock;
  }
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0) {
    int err = errno;
    ::close(fd);
    if (err == EADDRINUSE) {
      lock.state = InstanceLock::State::already_running;
    } else {
      lock.error = std::string("bind : ") + std::strerror(err);
    }
    return lock;
  }
  lock.state = InstanceLock::State::held;
  lock.fd = fd;
  return lock;
}

}  // namespace zetrona::platform

// A value shared between threads behind its own short lock. Readers get a copy; writers replace
// the value or change it in place through `update`, whose function runs under the lock and must
// stay short and call nothing that could block or take another lock.
#pragma once

#include <mutex>
#include <utility>

namespace zetrona::platform {

template <class T>
class Guarded {
 public:
  Guarded() = default;
  explicit Guarded(T value) : _value(std::move(value)) {}
  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;

  T get() const {
    std::lock_guard g(_mu);
    return _value;
  }
  void set(T value) {
    std::lock_guard g(_mu);
    _value = std::move(value);
  }
  T exchange(T value) {
    std::lock_guard g(_mu);
    std::swap(_value, value);
    return value;
  }
  template <class F>
  decltype(auto) update(F&& change) {
    std::lock_guard g(_mu);
    return std::forward<F>(change)(_value);
  }
  template <class F>
  decltype(auto) read(F&& look) const {
    std::lock_guard g(_mu);
    return std::forward<F>(look)(static_cast<const T&>(_value));
  }

 private:
  mutable std::mutex _mu;
  T _value{};
};

}  // namespace zetrona::platform

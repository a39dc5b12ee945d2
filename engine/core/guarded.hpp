// A value reached only under its own lock: lock() gives an access that holds the lock until it is
// dropped, so no code can read or change the value without it.
#pragma once

#include <mutex>

namespace tarnik::core {

template <class T>
class Guarded {
 public:
  class Access {
   public:
    Access(std::mutex& mutex, T& value) : lock_(mutex), value_(value) {}
    T* operator->() { return &value_; }
    T& operator*() { return value_; }

   private:
    std::unique_lock<std::mutex> lock_;
    T& value_;
  };
  Access lock() { return Access(mutex_, value_); }

 private:
  std::mutex mutex_;
  T value_{};  // a plain number starts at zero
};

}  // namespace tarnik::core

#pragma once
// Holds a T that is built in place and never destroyed, so that threads still running while
// the process exits can go on using it.

#include <new>
#include <utility>

namespace tally::base {

template <class T>
class noDestructor {
 public:
  template <class... Arguments>
  explicit noDestructor(Arguments&&... arguments) {
    ::new (static_cast<void*>(storage_)) T(std::forward<Arguments>(arguments)...);
  }
  noDestructor(const noDestructor&) = delete;
  noDestructor& operator=(const noDestructor&) = delete;

  T& get() { return *std::launder(reinterpret_cast<T*>(storage_)); }
  const T& get() const { return *std::launder(reinterpret_cast<const T*>(storage_)); }

 private:
  alignas(T) unsigned char storage_[sizeof(T)];
};

}  // namespace tally::base

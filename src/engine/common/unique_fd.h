#pragma once
// A file descriptor owned by the object that holds it.
#include <unistd.h>

#include <utility>

#include "engine/common/result.h"

namespace engine::fs {

// A file descriptor closed with the object that holds it, and moved with it.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : m_fd(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : m_fd(std::exchange(other.m_fd, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
      reset();
      m_fd = std::exchange(other.m_fd, -1);
    }
    return *this;
  }
  ~UniqueFd() { reset(); }
  int get() const { return m_fd; }
  explicit operator bool() const { return m_fd >= 0; }
  void reset() {
    if (m_fd >= 0) ::close(m_fd);
    m_fd = -1;
  }
  // Hands the descriptor over to a caller that closes it some other way (`fdopen`, `fdopendir`).
  int release() { return std::exchange(m_fd, -1); }
  // Closes the descriptor now, with the error that a file system may report only then: a write
  // that did not reach it.
  Status close();

 private:
  int m_fd = -1;
};

}  // namespace engine::fs

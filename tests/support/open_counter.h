#pragma once
// Counting, through inotify, the opens of files between two moments: whether a step read a file
// at all, which no result of the step itself can tell.
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <filesystem>
#include <initializer_list>
#include <span>
#include <string>
#include <vector>

namespace support {

// Counts the opens of the files watched, or, for a watched folder, of the files in it (not of
// the folder itself, which a listing of it opens).
class OpenCounter {
 public:
  explicit OpenCounter(std::span<const std::filesystem::path> watched)
      : m_fd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    EXPECT_GE(m_fd, 0);
    for (const auto& path : watched) EXPECT_GE(::inotify_add_watch(m_fd, path.c_str(), IN_OPEN), 0) << path;
  }
  explicit OpenCounter(std::initializer_list<std::filesystem::path> watched)
      : OpenCounter(std::span<const std::filesystem::path>(watched.begin(), watched.size())) {}
  ~OpenCounter() { ::close(m_fd); }
  OpenCounter(const OpenCounter&) = delete;
  OpenCounter& operator=(const OpenCounter&) = delete;

  // The opens since the last call.
  int take() { return static_cast<int>(take_names().size()); }
  // The names of the files opened since the last call, as often as each was opened; empty for a
  // watched file itself.
  std::vector<std::string> take_names() {
    std::vector<std::string> names;
    alignas(struct inotify_event) char buffer[4096];
    for (ssize_t n; (n = ::read(m_fd, buffer, sizeof buffer)) > 0;) {
      for (char* p = buffer; p < buffer + n;) {
        const auto* event = reinterpret_cast<const struct inotify_event*>(p);
        // An event of a watched folder names the file; one of the folder itself, or of a watched
        // file, names nothing.
        const bool of_folder_itself = event->len == 0 && (event->mask & IN_ISDIR);
        if (!of_folder_itself) names.emplace_back(event->len ? event->name : "");
        p += sizeof(struct inotify_event) + event->len;
      }
    }
    return names;
  }

 private:
  int m_fd;
};

}  // namespace support

#pragma once
// A small file system of its own over one folder of a test, that the test can fill to the last
// page: a tmpfs mounted in a mount namespace of the test process, so nothing outside it sees the
// mount. Root may always mount one; another user only inside a user namespace of its own, which
// a process that already runs several threads cannot enter.
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

namespace support {

class SmallDisk {
 public:
  static constexpr size_t k_page = 4096;

  SmallDisk(const std::filesystem::path& dir, size_t bytes) : m_dir(dir) {
    if (auto entered = enter_own_mount_namespace()) {
      m_refused = *entered;
      return;
    }
    const std::string options = "size=" + std::to_string(bytes) + ",mode=0755";
    if (::mount("lumivara-test", dir.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0)
      m_refused = std::string("mounting a tmpfs was refused: ") + std::strerror(errno);
  }
  ~SmallDisk() {
    if (!m_refused) ::umount2(m_dir.c_str(), MNT_DETACH);
  }
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;

  // Why there is no small disk here, for the test to skip with.
  const std::optional<std::string>& refused() const { return m_refused; }

  // Fills the file system with a hidden file of its own, then frees `pages` pages of it.
  void fill_leaving(size_t pages) const {
    const std::filesystem::path filler = m_dir / ".filler";
    int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return;
    const std::string block(k_page, 'f');
    off_t size = 0;
    while (::write(fd, block.data(), block.size()) == static_cast<ssize_t>(block.size())) size += k_page;
    (void)::ftruncate(fd, std::max<off_t>(0, size - static_cast<off_t>(pages * k_page)));
    ::close(fd);
  }
  void unfill() const { std::filesystem::remove(m_dir / ".filler"); }

 private:
  // The reason it cannot, or none once the process has a mount namespace of its own.
  static std::optional<std::string> enter_own_mount_namespace() {
    if (::unshare(CLONE_NEWNS) != 0) {
      const uid_t uid = ::geteuid();
      const gid_t gid = ::getegid();
      if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0)
        return std::string("not root, and no user namespace: ") + std::strerror(errno);
      auto put = [](const char* file, const std::string& text) {
        std::ofstream out(file);
        out << text;
        return static_cast<bool>(out.flush());
      };
      const std::string uids = std::to_string(uid) + " " + std::to_string(uid) + " 1\n";
      const std::string gids = std::to_string(gid) + " " + std::to_string(gid) + " 1\n";
      if (!put("/proc/self/setgroups", "deny") || !put("/proc/self/uid_map", uids) || !put("/proc/self/gid_map", gids))
        return std::string("the user namespace's ids could not be mapped");
    }
    // Mounts made from here on stay in this namespace.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
      return std::string("the mounts could not be made private: ") + std::strerror(errno);
    return std::nullopt;
  }

  std::filesystem::path m_dir;
  std::optional<std::string> m_refused;
};

}  // namespace support

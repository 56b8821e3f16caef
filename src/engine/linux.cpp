#include "engine/linux.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <string>

#include "engine/common/fs.h"
#include "engine/common/text.h"

namespace engine::linux {

Status write_atomic(const std::filesystem::path& path, std::string_view bytes, unsigned mode) {
  static std::atomic<std::uint64_t> SEQ{0};
  const std::string name = path.filename().string();
  if (name.empty() || name == "." || name == ".." || !text::is_valid_utf8(name)) return fail("Bad path.");
  std::uint64_t seq = SEQ.fetch_add(1);
  std::filesystem::path tmp =
      path.parent_path() / (name + "." + std::to_string(::getpid()) + "-" + std::to_string(seq) + ".tmp");

  // Created new and never through a link, so a name planted beside the target cannot redirect
  // the write; private until the contents are complete.
  int fd = TRY(fs::create_new(tmp, 0600));
  auto written = fs::write_all(fd, bytes);
  if (written && ::fchmod(fd, static_cast<mode_t>(mode)) != 0) written = fail(fs::os_error(errno));
  if (::close(fd) != 0 && written) written = fail(fs::os_error(errno));
  if (!written) return written;
  if (::rename(tmp.c_str(), path.c_str()) != 0) return fail(fs::os_error(errno));
  return {};
}

Status private_dir(const std::filesystem::path& path) {
  TRY(fs::create_dirs(path));
  if (::chmod(path.c_str(), 0700) != 0) return fail(fs::os_error(errno));
  return {};
}

}  // namespace engine::linux

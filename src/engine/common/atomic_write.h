#pragma once
// The engine's one atomic writer: files, and folders, that appear whole by one rename or not at all.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/common/result.h"

namespace engine::fs {

// Whether a finished file reaches the disk before it replaces the old one.
enum class Durability {
  Synced,    // the file and then its folder are flushed: what is lost on a power cut cannot be made again
  Unsynced,  // no flush: a file the system derives from others and rewrites when it is wrong
};

struct WriteOptions {
  // The finished file's permission bits; 0666 less the umask when none is given.
  std::optional<unsigned> mode;
  Durability durability = Durability::Synced;
};

// Every temporary, file or folder, is named ".lumivara-tmp-<pid>-<seq>" in its target's folder:
// the writer's process id and this process's count of temporaries.
std::string temp_name(int64_t pid, uint64_t seq);
// That count, taken once per temporary, so no two temporaries of one process share a name.
extern std::atomic<uint64_t> TEMP_SEQ;

// Removes from `dir` the temporaries that writers which never finished left behind: this user's
// files and folders of the temporary name pattern whose writer process has ended, and such files
// untouched for more than a minute (a write in progress is never that old). A link of that name
// is never followed nor removed.
void sweep_ended_temps(const std::filesystem::path& dir);

// A file written in pieces under a temporary name beside its target, which `commit` renames over
// the target. Until then the target is untouched; a file that is dropped uncommitted, or whose
// step fails, takes its temporary with it. A link at the target is replaced, never followed.
class AtomicFile {
 public:
  // Sweeps the target's folder first, then creates the temporary new and private (0600), never
  // through a link. Fails with "Bad path." when `target` names no file.
  static Result<AtomicFile> create(const std::filesystem::path& target, WriteOptions options = {});

  AtomicFile(AtomicFile&& other) noexcept;
  AtomicFile& operator=(AtomicFile&& other) noexcept;
  AtomicFile(const AtomicFile&) = delete;
  AtomicFile& operator=(const AtomicFile&) = delete;
  ~AtomicFile();

  Status write(std::string_view bytes);
  // Sets the mode, flushes as asked and closes the file: every step that can fail for want of
  // room, so that several files can be made ready before any of them replaces its target.
  Status complete();
  // Completes the file when that was not done, and renames it over the target.
  Status commit();

  const std::filesystem::path& target() const { return m_target; }
  // The temporary's path, while there is one.
  const std::filesystem::path& temp_path() const { return m_temp; }

 private:
  AtomicFile(std::filesystem::path target, std::filesystem::path temp, int fd, WriteOptions options)
      : m_target(std::move(target)), m_temp(std::move(temp)), m_fd(fd), m_options(options) {}
  // Closes and removes the temporary; the error is handed back for the caller to return.
  Status abandon(std::string error);

  std::filesystem::path m_target;
  std::filesystem::path m_temp;
  int m_fd = -1;
  WriteOptions m_options;
  std::optional<std::string> m_failed;  // the error of a failed step, returned by every later one
};

// Writes a whole file through an `AtomicFile`. On failure the target is untouched, nothing of the
// write is left, and the error is the operating system's text.
Status write_atomic(const std::filesystem::path& target, std::string_view bytes, WriteOptions options = {});

// Files that replace their targets together: each is written whole when it is added, all of them
// are completed before any is renamed, and they are renamed in the order they were added. So a
// want of room refuses the whole change before any target is touched; a rename that fails, which
// leaves the targets renamed before it in place (`placed`), is all that can still go wrong.
class AtomicFiles {
 public:
  // A file that cannot be written is not added; those added before it stay.
  Status add(const std::filesystem::path& target, std::string_view bytes, WriteOptions options = {});
  // On failure every file not yet in place is removed.
  Status commit();
  // The targets that the last commit replaced.
  const std::vector<std::filesystem::path>& placed() const { return m_placed; }

 private:
  std::vector<AtomicFile> m_files;
  std::vector<std::filesystem::path> m_placed;
};

// Creates an empty private (0700) folder under a temporary name beside `final_path`, for a folder
// that must appear whole: the caller fills it and renames it to `final_path`. Until then the
// folder is swept like a temporary file once its writer has ended.
Result<std::filesystem::path> make_temp_dir(const std::filesystem::path& final_path);

}  // namespace engine::fs

#pragma once
// The engine's one atomic writer: files, and folders, that appear whole by one rename or not at all.
#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/common/fs.h"
#include "engine/common/parent.h"
#include "engine/common/result.h"

namespace engine::fs {

// Whether a finished file reaches the disk before it replaces the old one.
enum class Durability {
  Synced,    // the file and then its folder are flushed: what is lost on a power cut cannot be made again
  Unsynced,  // no flush: a file the system derives from others and rewrites when it is wrong
};

// What becomes of a file already at the target when the new one is put there.
enum class Existing {
  Replace,
  // Stays: the new file is not put there, and the commit fails with the system's "File exists".
  Keep,
};

struct WriteOptions {
  // The finished file's permission bits; with none given, those of the regular file it replaces
  // when `keep_mode` asks for them, else 0666 less the umask.
  std::optional<unsigned> mode;
  bool keep_mode = false;
  Parent parent = Parent::Existing;
  Durability durability = Durability::Synced;
  Existing existing = Existing::Replace;
};

// Every temporary, file or folder, is named ".lumivara-tmp-<random>-<tag>" in its target's folder:
// 16 random hexadecimal digits, then their `keyed_tag`. Only a holder of the key makes a name that
// verifies, so no file of the user's own is ever taken for a temporary.
std::string temp_name();
// Whether `name` is a temporary's name made with the key.
bool is_temp_name(std::string_view name);
// The lock file inside a folder temporary, which its writer holds and which marks the folder as one.
inline constexpr std::string_view k_temp_dir_lock = ".lumivara-tmp.lock";

// Removes from `dir` the temporaries that writers which never finished left behind. A temporary
// belongs to its writer for as long as the writer holds its lock (an flock on the file, or on the
// lock file inside a folder), wherever the writer runs and however long it waits; the sweep takes
// only this user's files and folders whose name verifies and whose lock it gets at once. It takes
// each out of view by one rename before it erases it, and erases only what it renamed. It never
// follows a link, never descends into anything else, and leaves a folder without its lock file.
void sweep_ended_temps(const std::filesystem::path& dir);

// A file written in pieces under a temporary name beside its target, which `commit` renames over
// the target. Until then the target is untouched; a file that is dropped uncommitted, or whose
// step fails, takes its temporary with it. A link at the target is replaced, never followed.
class AtomicFile {
 public:
  // Makes the target's folder as `options` asks and sweeps it, then creates the temporary new and
  // private (0600), never through a link, and locked. Fails with "Bad path." when `target` names no file.
  static Result<AtomicFile> create(const std::filesystem::path& target, WriteOptions options = {});

  AtomicFile(AtomicFile&& other) noexcept;
  AtomicFile& operator=(AtomicFile&&) = delete;
  AtomicFile(const AtomicFile&) = delete;
  AtomicFile& operator=(const AtomicFile&) = delete;
  ~AtomicFile();

  Status write(std::string_view bytes);
  // Writes what is left to read of the open file `from`, copied by the kernel where the two file
  // systems allow it.
  Status copy_from(int from);
  // Drops what was written past the first `size` bytes: an end that turned out not to belong.
  Status cut(uint64_t size);
  // Sets the mode, flushes as asked and closes the file: every step that can fail for want of
  // room, so that several files can be made ready before any of them replaces its target. A
  // synced file of many megabytes has been flushed behind its writer as it grew, by a thread of
  // its own, so that this flush waits only for its last part, as it would for a small file.
  Status complete();
  // Completes the file when that was not done, and renames it over the target, or to it only
  // where nothing is there, as `existing` asks.
  Status commit();

  const std::filesystem::path& target() const { return m_target; }
  // The temporary's path, while there is one.
  const std::filesystem::path& temp_path() const { return m_temp; }

 private:
  AtomicFile(std::filesystem::path target, std::filesystem::path temp, UniqueFd fd, UniqueFd lock, WriteOptions options);
  // Removes and closes the temporary; the error is handed back for the caller to return.
  Status abandon(std::string error);
  // Counts bytes written, and has a synced file's flushed behind its writer as it grows.
  void wrote(uint64_t bytes);

  class FlushBehind;

  std::filesystem::path m_target;
  std::filesystem::path m_temp;  // there for as long as `m_lock` is held
  UniqueFd m_fd;
  UniqueFd m_lock;  // the temporary's lock, kept past `complete` until the rename or the removal
  WriteOptions m_options;
  std::optional<std::string> m_failed;  // the error of a failed step, returned by every later one
  uint64_t m_written = 0;               // bytes written
  uint64_t m_flush_asked = 0;           // of them, those the flush behind the writer was asked for
  std::unique_ptr<FlushBehind> m_behind;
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

// A folder that must appear whole: made empty and private (0700) under a temporary name beside
// its final place, filled by the caller, then renamed there by `place`. Until then its writer
// holds the lock file inside, so no sweep takes it. A folder dropped before `keep` is erased,
// wherever it stands, once it has been taken out of view: whatever stands in its place by then
// is left alone.
class TempDir {
 public:
  // Sweeps the final place's folder first. Fails with "Bad path." when `final_path` names no file.
  static Result<TempDir> create(const std::filesystem::path& final_path);

  TempDir(TempDir&& other) noexcept = default;
  TempDir& operator=(TempDir&&) = delete;
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir();

  // Where the folder stands now.
  const std::filesystem::path& path() const { return m_at; }
  // Renames the folder to its final place and takes its lock file out.
  Status place();
  // The folder is whole where it stands: it stays.
  void keep() { m_kept = true; }

 private:
  TempDir(std::filesystem::path final_path, std::filesystem::path at, UniqueFd dir, UniqueFd lock)
      : m_final(std::move(final_path)), m_at(std::move(at)), m_dir(std::move(dir)), m_lock(std::move(lock)) {}

  std::filesystem::path m_final;
  std::filesystem::path m_at;  // empty once the folder is gone
  UniqueFd m_dir;              // the folder itself, whatever its name; none once moved from
  UniqueFd m_lock;
  bool m_placed = false;
  bool m_kept = false;
};

// Erases a file or folder of this system's own that is of no more use (debris): it is first taken
// out of view by one rename to a temporary name, and then only what was renamed is erased. With
// `expected`, only that very file or folder (device and inode) is erased; anything else found at
// `path` is put back and left. A missing `path` is success.
Status remove_debris(const std::filesystem::path& path, const struct stat* expected = nullptr);

}  // namespace engine::fs

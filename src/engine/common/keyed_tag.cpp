// The user's key for the system's marks, its repair, and the tags made with it.
#include "engine/common/keyed_tag.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>

#include "engine/cli/root.h"
#include "engine/common/file_lock.h"
#include "engine/common/format.h"
#include "engine/common/fs.h"

namespace engine::fs {

namespace {

namespace stdfs = std::filesystem;

constexpr size_t k_random_bytes = k_tag_digits / 2;
static_assert(crypto_shorthash_BYTES == k_random_bytes);
constexpr std::string_view k_key_name = ".temporaries.key";

using Key = std::array<unsigned char, crypto_shorthash_KEYBYTES>;

void random_fill(unsigned char* out, size_t size) {
  static const bool initialised = sodium_init() >= 0;
  (void)initialised;
  randombytes_buf(out, size);
}

std::string hex(const unsigned char* bytes, size_t size) {
  static constexpr char k_digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * size);
  for (size_t i = 0; i < size; ++i) {
    out.push_back(k_digits[bytes[i] >> 4]);
    out.push_back(k_digits[bytes[i] & 15]);
  }
  return out;
}

// What stands at the key's place: the key, nothing, or something else, said in words.
struct KeyLook {
  std::optional<Key> key;
  std::optional<std::string> damage;  // none with no key: nothing is there
};

std::string what_is(const struct stat& st) {
  if (S_ISDIR(st.st_mode)) return "a folder";
  if (S_ISLNK(st.st_mode)) return "a symbolic link";
  if (!S_ISREG(st.st_mode)) return "not a regular file";
  if (st.st_uid != ::geteuid()) return "another user's file";
  if (st.st_size == 0) return "an empty file";
  return fmt("a file of {} bytes", st.st_size);
}

KeyLook look_at_key(const stdfs::path& file) {
  const UniqueFd fd(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  struct stat st;
  if (!fd) {
    const int err = errno;
    if (err == ENOENT) return {};
    if (::lstat(file.c_str(), &st) == 0 && (S_ISLNK(st.st_mode) || S_ISDIR(st.st_mode))) return {.damage = what_is(st)};
    return {.damage = fmt("a file that cannot be read ({})", os_error(err))};
  }
  Key key;
  KeyLook look;
  if (::fstat(fd.get(), &st) != 0) {
    look.damage = fmt("a file that cannot be read ({})", os_error(errno));
  } else if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || st.st_size != static_cast<off_t>(key.size())) {
    look.damage = what_is(st);
  } else if (::read(fd.get(), key.data(), key.size()) != static_cast<ssize_t>(key.size())) {
    look.damage = "a file that cannot be read";
  } else {
    look.key = key;
  }
  return look;
}

// Puts `key` in `file` unless another process was first: an unnamed file is written whole and
// then linked to the key's name, which fails when a key is there by then. Where the folder takes
// no unnamed file, the key is written under a name of its own first.
void place_key(const stdfs::path& folder, const stdfs::path& file, const Key& key) {
  const std::string_view bytes(reinterpret_cast<const char*>(key.data()), key.size());
  if (UniqueFd fd(::open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600)); fd) {
    const bool written = write_all(fd.get(), bytes) && ::fsync(fd.get()) == 0;
    const std::string proc = fmt("/proc/self/fd/{}", fd.get());
    const bool linked = written && ::linkat(AT_FDCWD, proc.c_str(), AT_FDCWD, file.c_str(), AT_SYMLINK_FOLLOW) == 0;
    const int err = errno;
    fd.reset();
    // Only a link that cannot be made this way (no /proc) is tried the other way.
    if (linked || !written || err == EEXIST) return sync_dir(folder);
  }
  unsigned char suffix[k_random_bytes];
  random_fill(suffix, sizeof suffix);
  const stdfs::path staged = folder / (std::string(k_key_name) + "-" + hex(suffix, sizeof suffix));
  auto staged_fd = create_new(staged, 0600);
  if (!staged_fd) return;
  const bool written = write_all(staged_fd->get(), bytes) && ::fsync(staged_fd->get()) == 0;
  const bool closed = staged_fd->close().has_value();
  if (written && closed) (void)::link(staged.c_str(), file.c_str());
  (void)remove_file(staged);
  sync_dir(folder);
}

// Takes what stands at the key's place away: a link (whose target is not touched) and an empty
// file go, anything else is kept under a name of its own beside it. What became of it, in words.
Result<std::string> clear_key_place(const stdfs::path& file) {
  struct stat st;
  if (::lstat(file.c_str(), &st) != 0) return fail(os_error(errno));
  if (S_ISLNK(st.st_mode) || (S_ISREG(st.st_mode) && st.st_size == 0)) {
    TRY(remove_file(file));
    return std::string("it was removed");
  }
  unsigned char suffix[k_random_bytes];
  random_fill(suffix, sizeof suffix);
  const stdfs::path aside = file.parent_path() / (std::string(k_key_name) + "-damaged-" + hex(suffix, sizeof suffix));
  if (::renameat2(AT_FDCWD, file.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE) != 0) return fail(os_error(errno));
  return fmt("it was moved to {}", aside.string());
}

// Replaces a damaged key in the key's turn, which every process that finds it damaged takes, so
// that the first one repairs it and the others read what it made.
std::optional<Key> repair_key(const stdfs::path& folder, const stdfs::path& file) {
  auto turn = lock_file(file);
  if (!turn) {
    std::fprintf(stderr, "lumivara: the key for temporaries could not be repaired: %s\n", turn.error().c_str());
    return std::nullopt;
  }
  KeyLook look = look_at_key(file);
  if (look.damage) {
    auto cleared = clear_key_place(file);
    if (!cleared) {
      std::fprintf(stderr, "lumivara: %s is %s, not a key for temporaries, and cannot be replaced: %s\n",
                   file.c_str(), look.damage->c_str(), cleared.error().c_str());
      return std::nullopt;
    }
    std::fprintf(stderr, "lumivara: %s was %s, not a key for temporaries; %s, and a new key was made.\n", file.c_str(),
                 look.damage->c_str(), cleared->c_str());
  }
  if (look.key) return look.key;
  Key key;
  random_fill(key.data(), key.size());
  place_key(folder, file, key);
  return look_at_key(file).key;
}

// The user's key in `folder`, made by the first process that needs one.
std::optional<Key> user_key(const stdfs::path& folder) {
  const stdfs::path file = folder / k_key_name;
  KeyLook look = look_at_key(file);
  if (look.key) return look.key;
  if (look.damage) return repair_key(folder, file);
  struct stat st;
  if (::lstat(folder.c_str(), &st) != 0 && (errno != ENOENT || !private_dir(folder))) return std::nullopt;
  Key key;
  random_fill(key.data(), key.size());
  place_key(folder, file, key);
  look = look_at_key(file);
  // Damaged by someone else in the meantime.
  if (!look.key && look.damage) return repair_key(folder, file);
  return look.key;
}

// The key of this moment's data home. It is looked up again whenever the key's file is no longer
// the one last found there (replaced, removed or damaged since), and the lookup repairs it.
Key current_key() {
  static std::mutex mutex;
  struct Known {
    Key key;
    FileKey seen;  // what stood at the key's place after the lookup
  };
  static std::map<std::string, Known> keys;
  static const Key own = [] {
    Key key;
    random_fill(key.data(), key.size());
    return key;
  }();
  auto data_home = cli::find_data_home();
  if (!data_home) return own;
  const stdfs::path folder = *data_home / "lumivara";
  const stdfs::path file = folder / k_key_name;
  const FileKey now = FileKey::at(file);
  std::lock_guard lock(mutex);
  auto known = keys.find(data_home->string());
  if (known != keys.end() && known->second.seen == now) return known->second.key;
  const Key key = user_key(folder).value_or(own);
  keys.insert_or_assign(data_home->string(), Known{key, FileKey::at(file)});
  return key;
}

}  // namespace

std::string keyed_tag(std::string_view text) {
  const Key key = current_key();
  unsigned char tag[crypto_shorthash_BYTES];
  crypto_shorthash(tag, reinterpret_cast<const unsigned char*>(text.data()), text.size(), key.data());
  return hex(tag, sizeof tag);
}

std::string random_digits() {
  unsigned char random[k_random_bytes];
  random_fill(random, sizeof random);
  return hex(random, sizeof random);
}

bool is_tag_digits(std::string_view text) {
  return text.size() == k_tag_digits && text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

}  // namespace engine::fs

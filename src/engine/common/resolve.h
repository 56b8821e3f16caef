#pragma once
// Where a path leads once its links are followed: the one place that knows which links the
// system follows, whose, and where they may lead.
#include <filesystem>
#include <utility>
#include <vector>

#include "engine/common/result.h"

namespace engine::fs {

namespace stdfs = std::filesystem;

// Whether the last component of a path may be a symbolic link to the file meant: the outside
// programs' files may be links the user made; the system's own files never are, and of its
// folders only those above the account folders may be (see `user_link_target`).
enum class Links { Follow, Refuse };

// What following a path's last component may meet. Only the last component is looked at (the
// folders above are the user's to arrange) unless `whole` asks for every one.
struct Chase {
  // A link another user made is refused rather than followed.
  bool own_links_only = false;
  // What the links lead to must be a folder.
  bool folder = false;
  // A link to nothing answers where it points, for a writer that will make the file there;
  // otherwise it is refused, most likely being a disk that is not mounted.
  bool dangling_ok = false;
  // The links of the folders above are followed too, also when the last component is no link: a
  // path that names one file however its folders are linked, for telling a file apart by its path.
  bool whole = false;
};

// `path` itself when its last component is no link (nor, with `whole`, any folder above it, or
// when it is not there); else where its links lead, as `how` allows: with no link left in it when
// the end exists, else the path the last link names.
Result<stdfs::path> chase(const stdfs::path& path, const Chase& how = {});

// The folder that a folder above the account folders names, which the user may have moved to
// another disk and linked back: for a symbolic link of this user's at `dir`, the folder it leads
// to, its path resolved once with no link left in it; `dir` itself when it is no link (or not
// there yet). A link of another user's, or one that leads to no folder, is refused.
Result<stdfs::path> user_link_target(const stdfs::path& dir);

// Whether `path` lies in `root` (both written alike: resolved, or both not).
bool is_within(const stdfs::path& path, const stdfs::path& root);

// Refusals for what stands where a folder of the system's own must be.
std::unexpected<std::string> refuse_link_for_folder(const stdfs::path& path);
std::unexpected<std::string> refuse_dangling(const stdfs::path& link);

// Where a symbolic link met in an account may lead: into the account's own folder, or into
// folders named with `also`. A link planted in an account must never make a copy read or write
// files elsewhere, so everything a copy reads or writes through passes this one check.
class LinkBounds {
 public:
  explicit LinkBounds(stdfs::path account) : m_account(std::move(account)) {}

  // A resolved folder that links may also lead into.
  void also(stdfs::path resolved) { m_roots.push_back(std::move(resolved)); }

  // A path whose last component is no link, or a link that leads inside. A link that cannot be
  // followed is let through: it fails later as a missing file does.
  bool allows(const stdfs::path& path);

 private:
  stdfs::path m_account;  // emptied once resolved into `m_roots`
  std::vector<stdfs::path> m_roots;
};

}  // namespace engine::fs

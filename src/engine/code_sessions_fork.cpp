// Forking a CLI session into another configuration directory: the transcript rewritten under a
// new id and its side folders, appearing whole or not at all.
#include "engine/code_sessions.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <optional>
#include <set>
#include <system_error>
#include <utility>
#include <vector>

#include "engine/code_sessions_text.h"
#include "engine/common/atomic_write.h"
#include "engine/common/format.h"
#include "engine/common/fs.h"

namespace engine::code_sessions {

namespace stdfs = std::filesystem;

namespace {

Status copy_file_contents(int from, int to) {
  for (;;) {
    ssize_t n = ::copy_file_range(from, nullptr, to, nullptr, size_t{1} << 30, 0);
    if (n == 0) return {};
    if (n > 0) continue;
    if (errno == EINTR) continue;
    if (errno != EXDEV && errno != ENOSYS && errno != EINVAL && errno != EOPNOTSUPP)
      return fail(fs::os_error(errno));
    break;
  }
  std::string buffer(size_t{1} << 20, '\0');
  for (;;) {
    ssize_t n = ::read(from, buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(fs::os_error(errno));
    }
    if (n == 0) return {};
    TRY(fs::write_all(to, std::string_view(buffer.data(), static_cast<size_t>(n))));
  }
}

// Contents and permission bits, replacing a file of that name.
Status copy_file(const stdfs::path& from, const stdfs::path& to, const struct stat& info) {
  int in = TRY(fs::open_regular(from));
  unsigned mode = info.st_mode & 0777;
  int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode);
  if (out < 0) {
    int err = errno;
    ::close(in);
    return fail(fs::os_error(err));
  }
  Status copied =
      ::fchmod(out, mode) == 0 ? copy_file_contents(in, out) : fail(fs::os_error(errno));
  ::close(in);
  if (::close(out) != 0 && copied) return fail(fs::os_error(errno));
  return copied;
}

struct TreeCopy {
  LinkBounds bounds;
  std::set<std::pair<dev_t, ino_t>> visited;

  Status copy_dir(const stdfs::path& from, const stdfs::path& to, const struct stat& info) {
    // A folder met again through a link is left out, so a loop ends.
    if (!visited.insert({info.st_dev, info.st_ino}).second) return {};
    TRY(fs::private_dir(to));
    // Nor is the copy itself entered, which a link can reach when both sides share an account.
    struct stat made;
    if (::stat(to.c_str(), &made) == 0) visited.insert({made.st_dev, made.st_ino});
    std::error_code ec;
    stdfs::directory_iterator it(from, ec);
    if (ec) return fail(fs::os_error(ec));
    for (; it != stdfs::directory_iterator(); it.increment(ec)) {
      const stdfs::path& path = it->path();
      struct stat link_info;
      if (::lstat(path.c_str(), &link_info) != 0) continue;
      if (S_ISLNK(link_info.st_mode) && !bounds.allows(path)) continue;
      struct stat entry;
      if (::stat(path.c_str(), &entry) != 0) {
        // Fails the same way copying the file would.
        return fail(fs::os_error(errno));
      }
      stdfs::path dest = to / path.filename();
      if (S_ISDIR(entry.st_mode)) {
        TRY(copy_dir(path, dest, entry));
      } else if (S_ISREG(entry.st_mode)) {
        TRY(copy_file(path, dest, entry));
      }
      // Pipes, sockets and devices carry no session data; opening a pipe would wait forever.
    }
    if (ec) return fail(fs::os_error(ec));
    return {};
  }
};

// The copy of `source` when it is a folder to copy: one, and not a link out of `account_dir`.
std::optional<TreeCopy> tree_for(const stdfs::path& source, const stdfs::path& account_dir, struct stat& info) {
  if (::stat(source.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return std::nullopt;
  TreeCopy tree{.bounds = LinkBounds(account_dir)};
  if (!tree.bounds.allows(source)) return std::nullopt;
  // Links inside the folder may lead anywhere in it, wherever the folder itself lies.
  std::error_code ec;
  stdfs::path resolved = stdfs::canonical(source, ec);
  if (!ec) tree.bounds.also(resolved);
  return tree;
}

// The folders a fork makes in the target, taken back again while empty when it fails: a copy
// refused for want of room leaves no trace of itself.
class MadeFolders {
 public:
  MadeFolders() = default;
  MadeFolders(const MadeFolders&) = delete;
  MadeFolders& operator=(const MadeFolders&) = delete;
  ~MadeFolders() {
    // The deepest first, each only while empty: whatever another writer put there meanwhile stays.
    std::ranges::sort(m_made, [](const stdfs::path& a, const stdfs::path& b) {
      return a.native().size() > b.native().size();
    });
    for (const stdfs::path& dir : m_made) ::rmdir(dir.c_str());
  }

  // Makes `dir` and its missing parents private, noting the ones it makes.
  Status make(const stdfs::path& dir) {
    for (stdfs::path at = dir; !at.empty() && at != at.parent_path(); at = at.parent_path()) {
      struct stat st;
      if (::lstat(at.c_str(), &st) == 0) break;
      m_made.push_back(at);
    }
    return fs::private_dir(dir);
  }
  void keep() { m_made.clear(); }

 private:
  std::vector<stdfs::path> m_made;
};

// A side folder of a copy, copied into a `fs::TempDir` beside the place it belongs, so that a
// copy cut short shows no partial folder under the session's name and a copy that fails removes
// it, also once it stands in its place.
class StagedFolder {
 public:
  // Makes the folder to copy `source` into, when it is a folder to copy; holds nothing otherwise.
  static Result<StagedFolder> start(const stdfs::path& source, const stdfs::path& final_path,
                                    const stdfs::path& account_dir, MadeFolders& made) {
    StagedFolder staged;
    staged.m_tree = tree_for(source, account_dir, staged.m_info);
    if (!staged.m_tree) return staged;
    TRY(made.make(final_path.parent_path()));
    staged.m_folder.emplace(TRY(fs::TempDir::create(final_path)));
    staged.m_source = source;
    return staged;
  }

  Status fill() { return m_folder ? m_tree->copy_dir(m_source, m_folder->path(), m_info) : Status{}; }
  Status place() { return m_folder ? m_folder->place() : Status{}; }
  // The copy is whole: the folder stays.
  void keep() {
    if (m_folder) m_folder->keep();
  }

 private:
  stdfs::path m_source;
  struct stat m_info {};
  std::optional<TreeCopy> m_tree;
  std::optional<fs::TempDir> m_folder;
};

// A transcript rewritten under a new id in memory, as a fork writes it.
struct Rewritten {
  fs::FileBytes bytes;  // the source's bytes, rewritten in place when the ids' lengths agree
  std::string rebuilt;  // the rewritten text otherwise
  bool in_place = false;
  bool adds_line_feed = false;  // the last line is whole but was written without its line feed

  std::string_view text() const { return in_place ? bytes.view() : std::string_view(rebuilt); }
};

// One rewrite that a fork makes in the bytes it copies.
struct Replacement {
  std::string from, to;
  // Only where `from` is not continued by a byte that could go on with a file name, so that an
  // account's folder never matches the start of a sibling's ("work" in "work-2").
  bool whole_name = false;
};

bool continues_name(char c) {
  auto byte = static_cast<unsigned char>(c);
  return byte >= 0x80 || std::isalnum(byte) || c == '-' || c == '_' || c == '.';
}

// Where `r` applies next at or after `from`; npos when nowhere.
size_t next_hit(std::string_view view, const Replacement& r, size_t from) {
  for (;;) {
    std::string_view hit = find_in(view, r.from, from);
    if (!hit.data()) return std::string_view::npos;
    size_t at = static_cast<size_t>(hit.data() - view.data());
    size_t end = at + r.from.size();
    if (!r.whole_name || end == view.size() || !continues_name(view[end])) return at;
    from = at + 1;
  }
}

// Every non-overlapping occurrence of each replacement, left to right, in one pass over the bytes
// (the first listed where two start at one place), so that no replaced text is replaced again: a
// transcript torn inside a character by a crash is still copied. In place when every replacement
// keeps its length.
void replace_all(Rewritten& text, const std::vector<Replacement>& replacements) {
  std::string_view view = text.bytes.view();
  text.in_place = std::ranges::all_of(replacements, [](const Replacement& r) { return r.from.size() == r.to.size(); });
  std::vector<size_t> next;
  for (const Replacement& r : replacements)
    next.push_back(r.from.empty() ? std::string_view::npos : next_hit(view, r, 0));
  std::string& out = text.rebuilt;
  if (!text.in_place) out.reserve(view.size() + view.size() / 8);
  size_t pos = 0;
  for (;;) {
    auto first = std::ranges::min_element(next);
    if (first == next.end() || *first == std::string_view::npos) break;
    const Replacement& r = replacements[static_cast<size_t>(first - next.begin())];
    size_t at = *first;
    if (text.in_place) {
      std::memcpy(text.bytes.data() + at, r.to.data(), r.to.size());
    } else {
      out.append(view, pos, at - pos);
      out.append(r.to);
    }
    pos = at + r.from.size();
    for (size_t i = 0; i < next.size(); ++i)
      if (next[i] != std::string_view::npos && next[i] < pos) next[i] = next_hit(view, replacements[i], pos);
  }
  if (!text.in_place) out.append(view, pos);
}

// A folder's text as the CLI tool writes it inside a JSON string: normalised, without a trailing
// separator, with JavaScript's escapes.
std::string folder_in_json(const stdfs::path& folder) {
  std::string text = folder.lexically_normal().native();
  while (text.size() > 1 && text.ends_with('/')) text.pop_back();
  std::string out;
  for (char c : text) {
    auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (byte < 0x20) {
      static constexpr char k_short[] = "btnvfr";
      if (byte >= '\b' && byte <= '\r' && byte != '\v') out += fmt("\\{}", k_short[byte - '\b']);
      else out += fmt("\\u{:04x}", byte);
    } else {
      out += c;
    }
  }
  return out;
}

// Keeps whole lines only. What follows the last line feed is a line the CLI tool may still be
// appending, unless it is already a whole JSON object, as in a file written without a final line
// feed; such a line is kept, and the copy ends it.
void keep_whole_lines(Rewritten& text) {
  std::string_view view = text.bytes.view();
  size_t last_line_feed = view.rfind('\n');
  size_t lines_end = last_line_feed == std::string_view::npos ? 0 : last_line_feed + 1;
  std::string_view tail = view.substr(lines_end);
  if (!tail.empty()) {
    auto line = json::parse<json::SortedJson>(tail);
    if (line && line->is_object()) {
      text.adds_line_feed = true;
      return;
    }
  }
  text.bytes.truncate(lines_end);
}

// A sub-agent's transcript of the older layout, which travels with its parent's.
struct Subagent {
  stdfs::path source;
  std::string name;  // its file name in the target
  Rewritten transcript;
};

// A fork worked out before anything is written: the source found and read, the target checked,
// the new transcripts rewritten in memory.
struct ForkPlan {
  stdfs::path source_folder;  // the source transcript's project folder
  stdfs::path target_project;
  std::string id, new_id;
  Rewritten transcript;
  std::vector<Subagent> subagents;
  std::vector<Replacement> replacements;

  stdfs::path target_transcript() const { return target_project / (new_id + ".jsonl"); }
};

// An agent id long enough to be replaced wherever it stands, as the tool's are.
bool is_agent_id(std::string_view agent) {
  return agent.size() >= 8 && std::ranges::all_of(agent, [](char c) { return std::isalnum(static_cast<unsigned char>(c)); });
}

// Finds the parent's sub-agents beside it. Each gets a new agent id, replaced wherever the old
// one stands, so that a copy never meets another session's sub-agent of that name in the target
// (a session copied back, or copied twice); one whose id could not be replaced safely keeps its
// name, and stays behind when that is taken.
Status plan_subagents(ForkPlan& plan, const stdfs::path& source_dir) {
  LinkBounds source(source_dir);
  std::set<std::string> names;
  std::error_code ec;
  for (stdfs::directory_iterator it(plan.source_folder, ec); !ec && it != stdfs::directory_iterator(); it.increment(ec)) {
    const stdfs::path& path = it->path();
    if (!path.filename().native().starts_with(k_subagent_prefix) || !source.allows(path)) continue;
    if (subagent_parent(path) != plan.id) continue;
    std::string agent = path.stem().native().substr(k_subagent_prefix.size());
    Subagent subagent{.source = path, .name = path.filename().native()};
    if (is_agent_id(agent)) {
      std::string fresh;
      do fresh = random_hex(agent.size());
      while (names.contains(fresh) || stdfs::exists(plan.target_project / (std::string(k_subagent_prefix) + fresh + ".jsonl")));
      names.insert(fresh);
      plan.replacements.push_back({agent, fresh});
      subagent.name = std::string(k_subagent_prefix) + fresh + ".jsonl";
    } else if (stdfs::exists(plan.target_project / subagent.name)) {
      continue;
    }
    auto bytes = fs::FileBytes::read(path);
    if (!bytes) return fail(fmt("Reading the transcript failed: {}", bytes.error()));
    subagent.transcript.bytes = std::move(*bytes);
    plan.subagents.push_back(std::move(subagent));
  }
  return {};
}

Result<ForkPlan> plan_fork(const stdfs::path& source_dir, const stdfs::path& target_dir,
                           std::string_view id) {
  auto transcript = find_transcript(source_dir, id);
  if (!transcript) return fail("That session's transcript is gone from the source.");
  ForkPlan plan{.source_folder = transcript->parent_path(), .id = std::string(id), .new_id = new_uuid()};
  stdfs::path project = plan.source_folder.filename();
  if (plan.source_folder.empty() || project.empty()) return fail("Unexpected transcript location.");
  plan.target_project = target_dir / "projects" / project;
  LinkBounds target(target_dir);
  for (const stdfs::path& folder : {target_dir / "projects", plan.target_project, target_dir / "file-history"}) {
    if (!target.allows(folder))
      return fail(fmt("Nothing was copied: {} leads out of the target account.", folder.string()));
  }

  auto bytes = fs::FileBytes::read(*transcript);
  if (!bytes) return fail(fmt("Reading the transcript failed: {}", bytes.error()));
  plan.transcript.bytes = std::move(*bytes);
  // The tool writes paths under its configuration folder into the transcript (side files it
  // saved, the memory folder of the recorded system prompt): they name the target's folder now,
  // as the id names the new session.
  plan.replacements.push_back({plan.id, plan.new_id});
  std::string source_folder = folder_in_json(source_dir), target_folder = folder_in_json(target_dir);
  if (source_folder.starts_with('/') && source_folder.size() > 1 && source_folder != target_folder)
    plan.replacements.push_back({source_folder, target_folder, true});
  TRY(plan_subagents(plan, source_dir));
  keep_whole_lines(plan.transcript);
  replace_all(plan.transcript, plan.replacements);
  for (Subagent& subagent : plan.subagents) {
    keep_whole_lines(subagent.transcript);
    replace_all(subagent.transcript, plan.replacements);
  }
  return plan;
}

// A rewritten transcript written whole into its temporary, ready to be renamed.
Status write_whole(fs::AtomicFile& file, const Rewritten& transcript) {
  TRY(file.write(transcript.text()));
  if (transcript.adds_line_feed) TRY(file.write("\n"));
  return file.complete();
}

// Writes what the plan worked out into the target so that it appears whole or not at all: the
// side folders under temporary names first, then the transcript, whose rename is the moment the
// session appears. Only making the folders and temporaries and the renames are steps in the
// target; the bytes are written between them. A copy killed on the way leaves only temporaries,
// which the next write into their folder removes.
Result<stdfs::file_time_type> carry_out(const ForkPlan& plan, const stdfs::path& source_dir,
                                        const stdfs::path& target_dir, const TargetStep& in_target) {
  const TargetStep as_is = [](const std::function<Status()>& step) { return step(); };
  const TargetStep& step = in_target ? in_target : as_is;
  // What a copy killed earlier left is swept before the first step, so that erasing it keeps no
  // one waiting for the target's turn.
  fs::sweep_ended_temps(plan.target_project);
  fs::sweep_ended_temps(target_dir / "file-history");
  // Declared first, so that the temporaries go before the folders they stand in.
  MadeFolders made;
  std::optional<StagedFolder> side, history;
  std::optional<fs::AtomicFile> transcript;
  std::vector<fs::AtomicFile> subagents;
  TRY(step([&]() -> Status {
    TRY(made.make(plan.target_project));
    side.emplace(TRY(StagedFolder::start(plan.source_folder / plan.id, plan.target_project / plan.new_id,
                                         source_dir, made)));
    history.emplace(TRY(StagedFolder::start(source_dir / "file-history" / plan.id,
                                            target_dir / "file-history" / plan.new_id, source_dir, made)));
    // Conversations are private to the user.
    transcript.emplace(TRY(fs::AtomicFile::create(plan.target_transcript(), {.mode = 0600})));
    for (const Subagent& subagent : plan.subagents)
      subagents.push_back(TRY(fs::AtomicFile::create(plan.target_project / subagent.name, {.mode = 0600})));
    return {};
  }));
  TRY(side->fill());
  TRY(history->fill());
  for (size_t i = 0; i < subagents.size(); ++i) TRY(write_whole(subagents[i], plan.subagents[i].transcript));
  TRY(write_whole(*transcript, plan.transcript));
  // Read before the rename, which keeps it: once the turn is given back, the account may be gone.
  std::error_code ec;
  const stdfs::file_time_type modified = stdfs::last_write_time(transcript->temp_path(), ec);
  if (ec) return fail(fs::os_error(ec));
  TRY(step([&]() -> Status {
    TRY(side->place());
    TRY(history->place());
    // The sub-agents before the parent, whose rename makes the session appear with them.
    std::vector<stdfs::path> placed;
    Status committed;
    for (fs::AtomicFile& subagent : subagents) {
      if (committed = subagent.commit(); !committed) break;
      placed.push_back(subagent.target());
    }
    if (committed) committed = transcript->commit();
    if (!committed)
      for (const stdfs::path& path : placed) ::unlink(path.c_str());
    return committed;
  }));
  side->keep();
  history->keep();
  made.keep();
  return modified;
}

}  // namespace

Status copy_dir_if_present(const stdfs::path& source, const stdfs::path& target,
                           const stdfs::path& account_dir) {
  struct stat info;
  auto tree = tree_for(source, account_dir, info);
  return tree ? tree->copy_dir(source, target, info) : Status{};
}

Result<std::string> fork(const stdfs::path& source_dir, const stdfs::path& target_dir,
                         std::string_view id, const TargetStep& in_target) {
  ForkPlan plan = TRY(plan_fork(source_dir, target_dir, id));
  TRY(could_not("copy the session", carry_out(plan, source_dir, target_dir, in_target)));
  return std::move(plan.new_id);
}

Result<SessionSummary> copy(const stdfs::path& source_dir, const stdfs::path& target_dir,
                            std::string_view id, const TargetStep& in_target) {
  if (same_path(source_dir, target_dir))
    return fail("Pick a different account to copy the session to.");
  ForkPlan plan = TRY(plan_fork(source_dir, target_dir, id));
  // The copy is read as a listing will read it before anything is written, so a copy that would
  // not show as a session leaves nothing behind.
  auto summary = summarize_text(plan.new_id, plan.transcript.text());
  if (!summary) return fail("That session has no prompt or title yet, so it was not copied.");
  const auto modified = TRY(could_not("copy the session", carry_out(plan, source_dir, target_dir, in_target)));
  summary->last_activity_at = epoch_ms(modified);
  return std::move(*summary);
}

Status discard(const stdfs::path& config_dir, std::string_view id) {
  auto transcript = find_transcript(config_dir, id);
  if (!transcript) return {};
  if (::unlink(transcript->c_str()) != 0 && errno != ENOENT) return fail(fs::os_error(errno));
  std::error_code ec;
  for (stdfs::directory_iterator it(transcript->parent_path(), ec); !ec && it != stdfs::directory_iterator();
       it.increment(ec)) {
    if (subagent_parent(it->path()) == id && ::unlink(it->path().c_str()) != 0 && errno != ENOENT)
      return fail(fs::os_error(errno));
  }
  TRY(fs::remove_debris(transcript->parent_path() / std::string(id)));
  return fs::remove_debris(config_dir / "file-history" / std::string(id));
}

}  // namespace engine::code_sessions

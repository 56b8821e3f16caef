// Forking a CLI session into another configuration directory: the transcript rewritten under a
// new id and its side folders, appearing whole or not at all.
#include "engine/code_sessions/code_sessions.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <set>
#include <system_error>
#include <utility>
#include <vector>

#include "engine/code_sessions/stream.h"
#include "engine/code_sessions/text.h"
#include "engine/common/atomic_write.h"
#include "engine/common/format.h"
#include "engine/common/fs.h"

namespace engine::code_sessions {

namespace stdfs = std::filesystem;

namespace {

// Contents and permission bits, replacing a file of that name. Not flushed on its own, like the
// rest of the folder it is copied into.
Status copy_file(const stdfs::path& from, const stdfs::path& to, const struct stat& info) {
  const fs::UniqueFd in = TRY(fs::open_regular(from));
  const fs::WriteOptions options{.mode = static_cast<unsigned>(info.st_mode & 0777),
                                 .durability = fs::Durability::Unsynced};
  fs::AtomicFile out = TRY(fs::AtomicFile::create(to, options));
  TRY(out.copy_from(in.get()));
  return out.commit();
}

// A file a tree copy leaves to be rewritten as a transcript is: a sub-agent's in a side folder.
struct Deferred {
  stdfs::path source, target;
  unsigned mode;
};

bool is_agent_transcript(const stdfs::path& name) {
  return name.native().starts_with(k_subagent_prefix) && name.extension() == ".jsonl";
}

struct TreeCopy {
  LinkBounds bounds;
  std::set<std::pair<dev_t, ino_t>> visited;
  // The sub-agents' folder of a session's side folder, whose transcripts go to `deferred` instead
  // of being copied; empty for a tree copied byte for byte.
  stdfs::path agents_dir;
  std::vector<Deferred> deferred;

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
      if (!bounds.allows(path)) continue;
      struct stat entry;
      if (::stat(path.c_str(), &entry) != 0) {
        const int err = errno;
        if (fs::FileKey::at(path).is_absent()) continue;  // gone since the folder was read
        // Fails the same way copying the file would.
        return fail(fs::os_error(err));
      }
      stdfs::path dest = to / path.filename();
      if (S_ISDIR(entry.st_mode)) {
        TRY(copy_dir(path, dest, entry));
      } else if (S_ISREG(entry.st_mode)) {
        if (!agents_dir.empty() && from == agents_dir && is_agent_transcript(path.filename()))
          deferred.push_back({path, dest, static_cast<unsigned>(entry.st_mode & 0777)});
        else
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
  if (auto resolved = fs::chase(source, {.whole = true})) tree.bounds.also(std::move(*resolved));
  return tree;
}

// A side folder of a copy, copied into a `fs::TempDir` beside the place it belongs, so that a
// copy cut short shows no partial folder under the session's name and a copy that fails removes
// it, also once it stands in its place.
class StagedFolder {
 public:
  // Which of the folder's files are left for the caller to write.
  enum class Agents {
    Copied,    // none: the whole folder is copied byte for byte
    Deferred,  // the transcripts of "subagents": see `deferred`
  };

  // Makes the folder to copy `source` into, when it is a folder to copy; holds nothing otherwise.
  static Result<StagedFolder> start(const stdfs::path& source, const stdfs::path& final_path,
                                    const stdfs::path& account_dir, fs::MadeFolders& made, Agents agents) {
    StagedFolder staged;
    staged.m_tree = tree_for(source, account_dir, staged.m_info);
    if (!staged.m_tree) return staged;
    TRY(made.make(final_path.parent_path(), fs::Parent::Private, fs::Links::Refuse));
    staged.m_folder.emplace(TRY(fs::TempDir::create(final_path)));
    staged.m_source = source;
    if (agents == Agents::Deferred) staged.m_tree->agents_dir = source / "subagents";
    return staged;
  }

  Status fill() { return m_folder ? m_tree->copy_dir(m_source, m_folder->path(), m_info) : Status{}; }
  // After `fill`: the files it left out, each with its place in the staged folder.
  const std::vector<Deferred>& deferred() const {
    static const std::vector<Deferred> k_none;
    return m_tree ? m_tree->deferred : k_none;
  }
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
      static constexpr char k_hex_digit[] = "0123456789abcdef";
      if (byte >= '\b' && byte <= '\r' && byte != '\v') out += fmt("\\{}", k_short[byte - '\b']);
      else out += fmt("\\u00{}{}", k_hex_digit[byte >> 4], k_hex_digit[byte & 0x0F]);
    } else {
      out += c;
    }
  }
  return out;
}

Result<fs::UniqueFd> open_transcript(const stdfs::path& path) {
  auto fd = fs::open_regular(path);
  if (!fd) return fail(fmt("Reading the transcript failed: {}", fd.error()));
  return std::move(*fd);
}

// A sub-agent's transcript of the older layout, which travels with its parent's.
struct Subagent {
  stdfs::path source;
  std::string name;  // its file name in the target
};

// A fork worked out before anything is written: the source found and open, the target checked,
// the rewrites that the copy makes.
struct ForkPlan {
  stdfs::path source_folder;  // the source transcript's project folder
  stdfs::path target_project;
  std::string id, new_id;
  fs::UniqueFd transcript;  // the source transcript, open
  std::vector<Subagent> subagents;
  std::vector<Replacement> replacements;

  stdfs::path target_transcript() const { return target_project / (new_id + ".jsonl"); }
};

// The tool's sub-agent ids are "a" and hexadecimal digits, seven of them in all in its older
// layout ("a198f0a"); a new id is of the same form and length, and no shorter than that.
constexpr size_t k_agent_id_length = 7;
// Tries at a new id that is free; with sixteen million ids to a length, more are never needed.
constexpr int k_agent_id_tries = 100;

std::string fresh_agent_id(std::string_view old) {
  const size_t length = std::max(old.size(), k_agent_id_length);
  return old.starts_with('a') ? "a" + random_hex(length - 1) : random_hex(length);
}

std::string agent_file(std::string_view agent) { return fmt("{}{}.jsonl", k_subagent_prefix, agent); }

// Finds the parent's sub-agents beside it. Each gets a new id that no file in the target's
// project folder has, so that a copy never meets another session's sub-agent of that name there (a
// session copied back, or copied twice, keeps every one); the old id is replaced wherever it
// stands as a word of its own, which a short id inside a longer hash or word never is.
Status plan_subagents(ForkPlan& plan, const stdfs::path& source_dir) {
  LinkBounds source(source_dir);
  std::vector<stdfs::path> found;
  std::set<std::string> taken;  // the old ids and the new, none of which a new id may be
  std::error_code ec;
  for (stdfs::directory_iterator it(plan.source_folder, ec); !ec && it != stdfs::directory_iterator(); it.increment(ec)) {
    const stdfs::path& path = it->path();
    if (!path.filename().native().starts_with(k_subagent_prefix) || !source.allows(path)) continue;
    if (subagent_parent(path) != plan.id) continue;
    found.push_back(path);
    taken.insert(path.stem().native().substr(k_subagent_prefix.size()));
  }
  for (const stdfs::path& path : found) {
    const std::string agent = path.stem().native().substr(k_subagent_prefix.size());
    std::optional<std::string> fresh;
    for (int tries = 0; !fresh && tries < k_agent_id_tries; ++tries) {
      std::string candidate = fresh_agent_id(agent);
      if (!taken.contains(candidate) && fs::FileKey::at(plan.target_project / agent_file(candidate)).is_absent())
        fresh = std::move(candidate);
    }
    if (!fresh) return fail(fmt("Could not {}: no free name was found for its sub-agent {}.", k_copying, agent_file(agent)));
    taken.insert(*fresh);
    plan.replacements.push_back({agent, *fresh, Bound::Token});
    plan.subagents.push_back({.source = path, .name = agent_file(*fresh)});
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

  plan.transcript = TRY(open_transcript(*transcript));
  // The tool writes paths under its configuration folder into the transcript (side files it
  // saved, the memory folder of the recorded system prompt): they name the target's folder now,
  // as the id names the new session.
  plan.replacements.push_back({plan.id, plan.new_id});
  std::string source_folder = folder_in_json(source_dir), target_folder = folder_in_json(target_dir);
  if (source_folder.starts_with('/') && source_folder.size() > 1 && source_folder != target_folder)
    plan.replacements.push_back({source_folder, target_folder, Bound::FolderName});
  TRY(plan_subagents(plan, source_dir));
  return plan;
}

// The summary of the new transcript, read from the bytes as they were written; where a line was
// too long for that, from the written file, as a listing will read it.
std::optional<SessionSummary> summary_of_copy(SummaryReader& reader, const fs::AtomicFile& written,
                                              const std::string& id) {
  if (reader.unsure()) return summarize_file(written.temp_path(), id);
  return std::move(reader).summary();
}

// A sub-agent's transcript rewritten as its parent's is, each file a text of its own.
Status write_subagent(const stdfs::path& source, fs::AtomicFile& target, const std::vector<Replacement>& replacements) {
  fs::UniqueFd opened = TRY(open_transcript(source));
  Rewrite rewrite(replacements);
  TRY(stream_transcript(opened.get(), target, rewrite));
  return could_not(k_copying, target.complete());
}

// The sub-agents beside the new transcript, into the temporaries made for them, and those of the
// side folder, into the staged folder, where they are whole before it is placed. The side folder's
// other files are copied as they are, like any side file.
Status write_subagents(const ForkPlan& plan, std::vector<fs::AtomicFile>& beside, const StagedFolder& side) {
  for (size_t i = 0; i < beside.size(); ++i) TRY(write_subagent(plan.subagents[i].source, beside[i], plan.replacements));
  for (const Deferred& agent : side.deferred()) {
    // Like the side folder's other files, these are not flushed on their own.
    const fs::WriteOptions options{.mode = agent.mode, .durability = fs::Durability::Unsynced};
    fs::AtomicFile file = TRY(could_not(k_copying, fs::AtomicFile::create(agent.target, options)));
    TRY(write_subagent(agent.source, file, plan.replacements));
    TRY(could_not(k_copying, file.commit()));
  }
  return {};
}

// The renames that make the copy appear: the side folders, then the sub-agents, and last the
// transcript. Nothing already there is replaced: a sub-agent that cannot be placed fails the copy,
// and those placed before it go again.
Status place(StagedFolder& side, StagedFolder& history, std::vector<fs::AtomicFile>& subagents, fs::AtomicFile& transcript) {
  TRY(side.place());
  TRY(history.place());
  std::vector<stdfs::path> placed;
  Status committed;
  for (fs::AtomicFile& subagent : subagents) {
    if (committed = subagent.commit(); !committed) {
      committed = fail(fmt("its sub-agent {} could not be placed: {}", subagent.target().filename().string(), committed.error()));
      break;
    }
    placed.push_back(subagent.target());
  }
  if (committed) committed = transcript.commit();
  if (!committed)
    for (const stdfs::path& path : placed) (void)fs::remove_file(path);
  return committed;
}

// Writes what the plan worked out into the target so that it appears whole or not at all: the
// transcript, its side folders and its sub-agents under temporary names, and then the renames,
// the transcript's last, which is the moment the session appears. Only making the folders and
// temporaries and the renames are steps in the target; the bytes are written between them. A copy
// killed on the way leaves only temporaries, which the next write into their folder removes. With
// `summary`, the transcript is read as a listing will read it while it is written, and a copy that
// would not show as a session goes before anything else is copied.
Result<stdfs::file_time_type> carry_out(ForkPlan& plan, const stdfs::path& source_dir, const stdfs::path& target_dir,
                                        const TargetStep& in_target, std::optional<SessionSummary>* summary) {
  const TargetStep as_is = [](const std::function<Status()>& step) { return step(); };
  const TargetStep& step = in_target ? in_target : as_is;
  // What a copy killed earlier left is swept before the first step, so that erasing it keeps no
  // one waiting for the target's turn.
  fs::sweep_ended_temps(plan.target_project);
  fs::sweep_ended_temps(target_dir / "file-history");
  // Declared first, so that the temporaries go before the folders they stand in. A copy refused
  // for want of room leaves no trace of itself.
  fs::MadeFolders made;
  std::optional<StagedFolder> side, history;
  std::optional<fs::AtomicFile> transcript;
  std::vector<fs::AtomicFile> subagents;
  // Conversations are private to the user, and a copy never takes another's place.
  const fs::WriteOptions conversation{.mode = 0600, .existing = fs::Existing::Keep};
  TRY(could_not(k_copying, step([&]() -> Status {
    TRY(made.make(plan.target_project, fs::Parent::Private, fs::Links::Refuse));
    side.emplace(TRY(StagedFolder::start(plan.source_folder / plan.id, plan.target_project / plan.new_id, source_dir,
                                         made, StagedFolder::Agents::Deferred)));
    history.emplace(TRY(StagedFolder::start(source_dir / "file-history" / plan.id, target_dir / "file-history" / plan.new_id,
                                            source_dir, made, StagedFolder::Agents::Copied)));
    transcript.emplace(TRY(fs::AtomicFile::create(plan.target_transcript(), conversation)));
    for (const Subagent& subagent : plan.subagents)
      subagents.push_back(TRY(fs::AtomicFile::create(plan.target_project / subagent.name, conversation)));
    return {};
  })));
  Rewrite rewrite(plan.replacements);
  std::optional<SummaryReader> reader;
  if (summary) reader.emplace(plan.new_id, FORK_LINE_BYTES.load());
  TRY(stream_transcript(plan.transcript.get(), *transcript, rewrite, reader ? &*reader : nullptr));
  if (summary) {
    *summary = summary_of_copy(*reader, *transcript, plan.new_id);
    if (!*summary) return fail("That session has no prompt or title yet, so it was not copied.");
  }
  TRY(could_not(k_copying, side->fill()));
  TRY(could_not(k_copying, history->fill()));
  TRY(write_subagents(plan, subagents, *side));
  TRY(could_not(k_copying, transcript->complete()));
  // Read before the rename, which keeps it: once the turn is given back, the account may be gone.
  std::error_code ec;
  const stdfs::file_time_type modified = stdfs::last_write_time(transcript->temp_path(), ec);
  if (ec) return fail(fmt("Could not {}: {}", k_copying, fs::os_error(ec)));
  TRY(could_not(k_copying, step([&] { return place(*side, *history, subagents, *transcript); })));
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
  TRY(carry_out(plan, source_dir, target_dir, in_target, nullptr));
  return std::move(plan.new_id);
}

Result<SessionSummary> copy(const stdfs::path& source_dir, const stdfs::path& target_dir,
                            std::string_view id, const TargetStep& in_target) {
  if (same_path(source_dir, target_dir))
    return fail("Pick a different account to copy the session to.");
  ForkPlan plan = TRY(plan_fork(source_dir, target_dir, id));
  std::optional<SessionSummary> summary;
  const auto modified = TRY(carry_out(plan, source_dir, target_dir, in_target, &summary));
  summary->last_activity_at = epoch_ms(modified);
  return std::move(*summary);
}

Status discard(const stdfs::path& config_dir, std::string_view id) {
  auto transcript = find_transcript(config_dir, id);
  if (!transcript) return {};
  TRY(fs::remove_file(*transcript));
  std::error_code ec;
  for (stdfs::directory_iterator it(transcript->parent_path(), ec); !ec && it != stdfs::directory_iterator();
       it.increment(ec)) {
    if (subagent_parent(it->path()) == id) TRY(fs::remove_file(it->path()));
  }
  TRY(fs::remove_debris(transcript->parent_path() / std::string(id)));
  return fs::remove_debris(config_dir / "file-history" / std::string(id));
}

}  // namespace engine::code_sessions

#pragma once
// The CLI tool's cached usage of each account on the usage board, read again only when the
// account's `.claude.json` or folder changed, as the kernel tells it.
#include <mutex>
#include <string>
#include <vector>

#include "engine/cli/cli.h"
#include "engine/common/change_notices.h"
#include "engine/usage.h"

namespace app::usage_monitor {

class CliReadings {
 public:
  // The reading of each account's `.claude.json`, in the accounts' order; the empty reading for
  // one that cannot be read or names none. Any thread.
  std::vector<engine::usage::UsageReading> of(const std::vector<engine::cli::CliProfile>& accounts);
  // A fresh listing of the accounts, whose readings become the ones kept: each account's folder is
  // watched before the listing reads its `.claude.json`, so that `of` reads again only what
  // changed since, and no file is parsed twice for one rebuild. Any thread.
  engine::cli::Listing list();
  // How many times `of` read the files rather than keep the last readings: what tests count.
  size_t reads() const;

 private:
  mutable std::mutex m_mutex;
  engine::fs::ChangeNotices m_notices;
  bool m_answers = false;  // every folder read is watched
  std::vector<std::string> m_dirs;
  std::vector<engine::usage::UsageReading> m_readings;
  size_t m_reads = 0;
};

}  // namespace app::usage_monitor

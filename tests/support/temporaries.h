#pragma once
// Temporaries of the atomic writer as writers that ended half-way leave them: named and marked
// as the writer makes them, but held by nobody any more.
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "engine/common/atomic_write.h"
#include "sandbox.h"

namespace support {

enum class Leftover { File, Folder };

// Leaves such a temporary in `dir`, with a file of `bytes` in it when it is a folder; its path.
inline std::filesystem::path abandoned_temporary(const std::filesystem::path& dir, Leftover kind,
                                                 const std::string& bytes = "half") {
  const std::filesystem::path path = dir / engine::fs::temp_name();
  if (kind == Leftover::File) {
    Sandbox::write(path, bytes);
  } else {
    Sandbox::write(path / std::string(engine::fs::k_temp_dir_lock), "");
    Sandbox::write(path / "subagents" / "agent.jsonl", bytes);
  }
  return path;
}

}  // namespace support

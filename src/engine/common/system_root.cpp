// The system root, shared by the whole process.
#include "engine/common/system_root.h"

#include <mutex>
#include <utility>

namespace engine::linux {

namespace {

struct SystemRoot {
  std::mutex mutex;
  std::filesystem::path root = "/";
};

// Built on first use, so a lookup made while other globals are constructed still finds it.
SystemRoot& system_root_slot() {
  static SystemRoot slot;
  return slot;
}

}  // namespace

std::filesystem::path system_root() {
  SystemRoot& slot = system_root_slot();
  std::lock_guard lock(slot.mutex);
  return slot.root;
}

void set_system_root(std::filesystem::path root) {
  SystemRoot& slot = system_root_slot();
  std::lock_guard lock(slot.mutex);
  slot.root = std::move(root);
}

std::filesystem::path system_path(std::string_view absolute) {
  return system_root() / std::filesystem::path(absolute).relative_path();
}

}  // namespace engine::linux

#pragma once
// How the folder that a file, or a lock file, goes into comes to be.

namespace engine::fs {

enum class Parent {
  Existing,  // it must be there already
  Public,    // made with its missing parents, open as the umask allows
  // Made with its missing parents, or taken back, as this user's alone (0700): for the folders
  // beside sign-ins. A link the user made at the folder itself is followed (`fs::private_dir`).
  Private,
};

}  // namespace engine::fs

/*
 * Runs the file helpers against real files, folders, links and pipes in a sandbox and compares
 * bytes, modes and exact error texts. Many of the tests are tables: a row plants something at a
 * path, the helper is called on it, and the outcome is checked together with what must have stayed
 * untouched, such as the target of a link. Links are followed or refused according to an argument,
 * so both answers are tested. Tests that depend on the mode of newly made folders set the
 * process-wide umask first and restore it at the end, and tests about another user's files need
 * root.
 */
#include "engine/common/fs.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <functional>
#include <optional>
#include <random>
#include <sstream>
#include <string_view>
#include <vector>

#include "sandbox.h"

namespace fs = engine::fs;
namespace stdfs = std::filesystem;
using support::Sandbox;
using support::SandboxTest;

namespace {

// A second, independent way to read a file, used as the reference for the helpers under test. An
// empty file sets the fail bit on out, since nothing was inserted, but the result is still the
// empty string. A file that cannot be opened gives the same, so callers check the helper's own
// success first.
std::string read_by_stream(const stdfs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

}  // namespace

TEST_F(SandboxTest, ReadFileTakesEveryByteWhateverSizeTheFileReports) {
  // The fixed seed gives the same bytes on each run, so a failure can be repeated.
  std::mt19937 rng(7);
  // 3145745 bytes: the odd 17 keep the size from being a multiple of a usual block size, so the
  // last read is a partial one.
  std::string big(3 * 1024 * 1024 + 17, '\0');
  // Random bytes include zeros and line ends, which a reader that treated the content as text or
  // as a C string would get wrong.
  for (char& c : big) c = static_cast<char>(rng());
  struct Case {
    const char* label;
    stdfs::path path;
  };
  Sandbox::write(sandbox.root() / "empty", "");
  Sandbox::write(sandbox.root() / "big", big);
  const Case cases[] = {
      {"empty", sandbox.root() / "empty"},
      {"several megabytes", sandbox.root() / "big"},
      // Reports a size of 0 and holds more than one first read takes.
      {"a /proc file", "/proc/cpuinfo"},
  };
  for (const auto& c : cases) {
    auto read = fs::read_file(c.path);
    ASSERT_TRUE(read) << c.label;
    EXPECT_EQ(*read, read_by_stream(c.path)) << c.label;
  }
  // Guards the /proc row: were the file no larger than 4096 bytes, that row would no longer show
  // that reading goes on past a first block.
  EXPECT_GT(read_by_stream("/proc/cpuinfo").size(), 4096u);

  auto with_info = fs::read_file_with_info(sandbox.root() / "big");
  ASSERT_TRUE(with_info);
  struct stat st{};
  ASSERT_EQ(::stat((sandbox.root() / "big").c_str(), &st), 0);
  EXPECT_EQ(with_info->bytes, big);
  // The information returned with the bytes must describe the same file that the path names, by
  // inode as well as by size.
  EXPECT_EQ(with_info->info.st_ino, st.st_ino);
  EXPECT_EQ(with_info->info.st_size, st.st_size);

  auto missing = fs::read_file(sandbox.root() / "missing");
  ASSERT_FALSE(missing);
  // The error is the bare system text without the path, so a caller that wants to name the file
  // has to add it.
  EXPECT_EQ(missing.error(), "No such file or directory");
  auto directory = fs::read_file(sandbox.root());
  ASSERT_FALSE(directory);
  EXPECT_EQ(directory.error(), "Is a directory");
}

TEST_F(SandboxTest, AReadTellsAMissingFileFromOneThatCannotBeRead) {
  const stdfs::path root = sandbox.root();
  Sandbox::write(root / "file", "bytes");
  stdfs::create_symlink(root / "file", root / "link");
  // Followed, a link to nothing counts as a missing file and not as an error.
  stdfs::create_symlink(root / "gone", root / "dangling");
  // Opening a pipe for reading normally blocks until there is a writer, and none comes here.
  // Getting an answer at all is therefore part of what this row tests.
  ASSERT_EQ(::mkfifo((root / "pipe").c_str(), 0600), 0);
  struct Case {
    const char* label;
    stdfs::path path;
    fs::Links links;
    std::optional<std::string> bytes;  // none: missing, unless refused
    // With an error text the read must fail. Without one it must succeed, either with the bytes or
    // with an empty optional for a missing file. A path below a plain file is an error and does
    // not count as missing.
    const char* error;
  };
  const Case cases[] = {
      {"a file", root / "file", fs::Links::Follow, "bytes", nullptr},
      {"a file through a link", root / "link", fs::Links::Follow, "bytes", nullptr},
      {"nothing there", root / "missing", fs::Links::Follow, std::nullopt, nullptr},
      {"a link to nothing", root / "dangling", fs::Links::Follow, std::nullopt, nullptr},
      {"a folder", root, fs::Links::Follow, std::nullopt, "Is a directory"},
      {"a named pipe", root / "pipe", fs::Links::Follow, std::nullopt, "Not a regular file"},
      {"below a file", root / "file" / "x", fs::Links::Follow, std::nullopt, "Not a directory"},
      {"a link where none is taken", root / "link", fs::Links::Refuse, std::nullopt,
       "Too many levels of symbolic links"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto read = fs::read_if_present(c.path, c.links);
    if (c.error) {
      ASSERT_FALSE(read);
      EXPECT_EQ(read.error(), c.error);
    } else {
      ASSERT_TRUE(read) << read.error();
      EXPECT_EQ(*read, c.bytes);
    }
  }
}

TEST_F(SandboxTest, OneFileBufferTakesFileAfterFileWhateverTheirSizes) {
  // Another fixed seed; the generator is shared by the calls below, so the two large files get
  // different bytes.
  std::mt19937 rng(11);
  auto random_bytes = [&](size_t size) {
    std::string bytes(size, '\0');
    for (char& c : bytes) c = static_cast<char>(rng());
    return bytes;
  };
  Sandbox::write(sandbox.root() / "big", random_bytes(3 * 1024 * 1024 + 17));
  Sandbox::write(sandbox.root() / "empty", "");
  Sandbox::write(sandbox.root() / "small", "{\"samples\":[]}");
  // Past twice the memory the first file took.
  Sandbox::write(sandbox.root() / "bigger", random_bytes(9 * 1024 * 1024 + 5));
  // One buffer serves all the reads, so bytes or a length left over from an earlier file would
  // show in the next comparison.
  fs::FileBytes buffer;
  // The order matters: an empty and a small file after a big one show that old content is dropped,
  // the /proc file reports a size of 0, and the bigger one, at 9437189 bytes against 3145745,
  // forces the buffer to grow before it takes a small file again.
  for (const stdfs::path& path : {sandbox.root() / "big", sandbox.root() / "empty", sandbox.root() / "small",
                                  stdfs::path("/proc/cpuinfo"), sandbox.root() / "bigger", sandbox.root() / "small"}) {
    struct stat info{}, st{};
    ASSERT_TRUE(buffer.read_again(path, fs::Links::Follow, info)) << path;
    EXPECT_EQ(buffer.view(), read_by_stream(path)) << path;
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // info must be filled anew on each call, so its inode is compared with a separate stat of the
    // same path.
    EXPECT_EQ(info.st_ino, st.st_ino) << path;
  }
  struct stat info{};
  auto missing = buffer.read_again(sandbox.root() / "missing", fs::Links::Follow, info);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "No such file or directory");
  stdfs::create_symlink(sandbox.root() / "small", sandbox.root() / "link");
  // Refusing the link must not leave the buffer unusable: the next call reads through the same
  // link with the same buffer.
  EXPECT_FALSE(buffer.read_again(sandbox.root() / "link", fs::Links::Refuse, info));
  ASSERT_TRUE(buffer.read_again(sandbox.root() / "link", fs::Links::Follow, info));
  EXPECT_EQ(buffer.view(), "{\"samples\":[]}");
}

TEST_F(SandboxTest, APrivateFolderIsMadeOrTakenBackAndNeverFollowedThroughALink) {
  // Under this umask an ordinary mkdir gives 0755, so a folder found at 0700 got that mode from
  // private_dir. The umask belongs to the whole process and is put back below.
  const mode_t saved_umask = ::umask(022);
  const stdfs::path root = sandbox.root() / "p";
  const stdfs::path elsewhere = sandbox.root() / "elsewhere";
  stdfs::create_directories(elsewhere);
  ::chmod(elsewhere.c_str(), 0755);
  struct Case {
    const char* label;
    std::function<void(const stdfs::path&)> plant;
    stdfs::path dir;
    std::string error;               // empty when the folder is made private
    // Lists parents as well as the folder asked for, since missing parents that are made on the
    // way must be private too.
    std::vector<stdfs::path> made;   // folders that must then be 0700
  };
  const Case cases[] = {
      {"an open folder", [](const stdfs::path& d) { stdfs::create_directories(d); ::chmod(d.c_str(), 0755); },
       root / "open", "", {root / "open"}},
      {"missing with its parents", [](const stdfs::path&) {}, root / "a" / "b" / "c", "",
       {root / "a", root / "a" / "b", root / "a" / "b" / "c"}},
      {"with a trailing slash", [](const stdfs::path&) {}, root / "slash/", "", {root / "slash"}},
      {"a link to a folder", [&](const stdfs::path& d) { stdfs::create_directory_symlink(elsewhere, d); },
       root / "link", (root / "link").string() + " is a symbolic link, not a folder.", {}},
      {"a dangling link", [&](const stdfs::path& d) { stdfs::create_symlink(sandbox.root() / "absent", d); },
       root / "dangling", (root / "dangling").string() + " is a symbolic link, not a folder.", {}},
      {"a file", [](const stdfs::path& d) { Sandbox::write(d, ""); }, root / "file",
       (root / "file").string() + " is not a folder.", {}},
      {"under a file", [](const stdfs::path& d) { Sandbox::write(d.parent_path(), ""); }, root / "plain" / "sub",
       fs::os_error(ENOTDIR), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // The rows use different names below root, so it can stay from row to row. It is made here
    // under the umask and not by private_dir, which the last check relies on.
    stdfs::create_directories(root);
    c.plant(c.dir);
    auto made = fs::private_dir(c.dir);
    if (c.error.empty()) {
      ASSERT_TRUE(made) << made.error();
    } else {
      ASSERT_FALSE(made);
      EXPECT_EQ(made.error(), c.error);
    }
    for (const auto& folder : c.made) {
      struct stat st{};
      // lstat does not follow links, so a link to a private folder could not pass for the folder
      // itself.
      ASSERT_EQ(::lstat(folder.c_str(), &st), 0) << folder;
      EXPECT_TRUE(S_ISDIR(st.st_mode)) << folder;
      // The mask 07777 takes in the set-id and sticky bits, so these must be clear as well.
      EXPECT_EQ(st.st_mode & 07777, 0700u) << folder;
    }
  }
  ::umask(saved_umask);
  struct stat st{};
  // A refused link must leave its target alone: the folder keeps 0755, and the dangling link's
  // target has not been created.
  ASSERT_EQ(::stat(elsewhere.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_FALSE(stdfs::exists(sandbox.root() / "absent"));
  // The parent that was there already keeps its mode.
  ASSERT_EQ(::stat(root.c_str(), &st), 0);
  EXPECT_NE(st.st_mode & 07777, 0700u);
}

TEST_F(SandboxTest, AnotherUsersFolderIsNotTakenAsPrivate) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root can give a folder to another user";
  const stdfs::path dir = sandbox.root() / "theirs";
  stdfs::create_directories(dir);
  ::chmod(dir.c_str(), 0755);
  // The folder is handed to a user id other than root's, under which the test runs at this point.
  ASSERT_EQ(::chown(dir.c_str(), 65534, 65534), 0);
  auto made = fs::private_dir(dir);
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error(), dir.string() + " belongs to another user.");
  struct stat st{};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  // The refusal must come before any change of mode. Root would be able to tighten the folder, so
  // success of a chmod cannot be what decides.
  EXPECT_EQ(st.st_mode & 07777, 0755u);
}

TEST_F(SandboxTest, AFolderTheUserMadeReadOnlyIsRefusedAndKeepsItsMode) {
  const stdfs::path dir = sandbox.root() / "folder";
  struct Case {
    unsigned mode;
    // When set, the folder must keep the mode it had; otherwise it must end at 0700. 0500, 0555
    // and 0400 lack the owner's write bit 0200 and are refused, while 0300 and 0777 have it and
    // are corrected.
    bool refused;
  };
  // Only the owner's write permission counts: what the others may do is tightened as ever, and a
  // folder the owner cannot list or enter is one the system made wrongly.
  for (const Case c : {Case{0500, true}, Case{0555, true}, Case{0400, true}, Case{0300, false}, Case{0777, false}}) {
    SCOPED_TRACE(c.mode);
    stdfs::create_directories(dir);
    // The folder is left over from the previous row, so its mode is set explicitly each time.
    // chmod is not subject to the umask, which makes the starting mode exact.
    ASSERT_EQ(::chmod(dir.c_str(), c.mode), 0);
    auto made = fs::private_dir(dir);
    struct stat st{};
    ASSERT_EQ(::stat(dir.c_str(), &st), 0);
    if (c.refused) {
      ASSERT_FALSE(made);
      EXPECT_EQ(made.error(), dir.string() + " is read-only.");
      // A refusal that had already changed the mode would undo the user's choice.
      EXPECT_EQ(st.st_mode & 07777, c.mode);
    } else {
      EXPECT_TRUE(made) << made.error();
      EXPECT_EQ(st.st_mode & 07777, 0700u);
    }
  }
}

TEST_F(SandboxTest, AFolderMayBeTheUsersLinkToAFolderElsewhereWhereLinksAreFollowed) {
  // Fixes the mode of folders made by the test itself, for the same process-wide reason that it is
  // restored at the end.
  const mode_t saved_umask = ::umask(022);
  const stdfs::path root = sandbox.root() / "p";
  const stdfs::path disk = sandbox.root() / "disk";
  struct Case {
    const char* label;
    std::function<void(const stdfs::path&)> plant;
    std::string error;  // empty when the folder linked to is made private
  };
  // Returns a function that makes the link later, once the row's folders exist. It captures target
  // by value because the paths passed in are temporaries that are gone by the time a row runs.
  auto link_to = [](const stdfs::path& target) {
    return [target](const stdfs::path& at) { stdfs::create_symlink(target, at); };
  };
  // The relative target is resolved from the folder that holds the link: p/../disk/folder is
  // disk/folder. Errors about the link name both the link and its target, while a read-only folder
  // is named by its own path.
  const Case cases[] = {
      {"a link to a folder", link_to(disk / "folder"), ""},
      {"a relative link", link_to("../disk/folder"), ""},
      {"a link to a link to a folder",
       [&](const stdfs::path& at) {
         stdfs::create_symlink(disk / "folder", disk / "hop");
         stdfs::create_symlink(disk / "hop", at);
       },
       ""},
      {"a folder", [](const stdfs::path& at) { stdfs::create_directories(at); }, ""},
      // A disk that is not mounted: nothing is made in its place.
      {"a dangling link", link_to(disk / "absent"),
       (root / "linked").string() + " is a symbolic link to " + (disk / "absent").string() + ", which does not exist."},
      {"a link to a file", link_to(disk / "file"),
       (root / "linked").string() + " is a symbolic link to " + (disk / "file").string() + ", which is not a folder."},
      {"a link to a read-only folder", link_to(disk / "locked"), (disk / "locked").string() + " is read-only."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Both trees are rebuilt for each row, because a row may change the folder's mode and leaves
    // links behind.
    stdfs::remove_all(root);
    stdfs::remove_all(disk);
    stdfs::create_directories(root);
    stdfs::create_directories(disk / "folder");
    ::chmod((disk / "folder").c_str(), 0755);
    stdfs::create_directories(disk / "locked");
    ::chmod((disk / "locked").c_str(), 0555);
    Sandbox::write(disk / "file", "");
    const stdfs::path at = root / "linked";
    c.plant(at);
    // Remembered before the call so that the test can tell whether the user's link was kept or
    // replaced by a real folder.
    const bool was_link = stdfs::is_symlink(at);
    auto made = fs::private_dir(at, fs::Links::Follow);
    if (!c.error.empty()) {
      ASSERT_FALSE(made);
      EXPECT_EQ(made.error(), c.error);
      // A missing target must not be created, or data would go to the wrong disk while the right
      // one is not mounted.
      EXPECT_FALSE(stdfs::exists(disk / "absent"));
      continue;
    }
    ASSERT_TRUE(made) << made.error();
    EXPECT_EQ(stdfs::is_symlink(at), was_link);
    struct stat st{};
    // stat follows the link, so the mode checked is that of the folder at its end.
    ASSERT_EQ(::stat(at.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    // Below a linked folder, where links are refused, a link stays refused.
    stdfs::create_symlink(disk, at / "inner");
    // Called without a second argument, private_dir refuses links, so having come through a
    // followed link does not extend that permission to links further down.
    EXPECT_EQ(fs::private_dir(at / "inner").error(), (at / "inner").string() + " is a symbolic link, not a folder.");
  }
  // Where links are refused, one the user made is refused too; so is a folder below a link to nothing.
  stdfs::remove_all(root);
  stdfs::create_directories(root);
  stdfs::create_directories(disk / "folder");
  stdfs::create_symlink(disk / "folder", root / "linked");
  EXPECT_EQ(fs::private_dir(root / "linked").error(), (root / "linked").string() + " is a symbolic link, not a folder.");
  stdfs::create_symlink(disk / "absent", root / "unmounted");
  // Here the link is a parent of the folder asked for. The error names the link, not the cli
  // folder below it, since that is what has to be mended.
  EXPECT_EQ(fs::private_dir(root / "unmounted" / "cli", fs::Links::Follow).error(),
            (root / "unmounted").string() + " is a symbolic link to " + (disk / "absent").string() + ", which does not exist.");
  EXPECT_FALSE(stdfs::exists(disk / "absent"));
  ::umask(saved_umask);
}

TEST_F(SandboxTest, ALinkAnotherUserMadeIsNotFollowed) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root can give a link to another user";
  const stdfs::path folder = sandbox.root() / "folder";
  const stdfs::path link = sandbox.root() / "linked";
  stdfs::create_directories(folder);
  ::chmod(folder.c_str(), 0755);
  stdfs::create_symlink(folder, link);
  // lchown changes the owner of the link itself; chown would follow it and change the folder
  // instead.
  ASSERT_EQ(::lchown(link.c_str(), 65534, 65534), 0);
  auto made = fs::private_dir(link, fs::Links::Follow);
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error(), link.string() + " is a symbolic link that another user made.");
  struct stat st{};
  ASSERT_EQ(::stat(folder.c_str(), &st), 0);
  // The folder behind the link still belongs to the running user and keeps its mode, so the owner
  // of the link alone is enough for the refusal.
  EXPECT_EQ(st.st_mode & 07777, 0755u);
}

TEST_F(SandboxTest, ARemovedFileIsGoneALinkAsALinkAndAMissingOneWasGoneAlready) {
  const stdfs::path root = sandbox.root() / "r";
  const stdfs::path target = sandbox.root() / "target";
  Sandbox::write(target, "kept");
  struct Case {
    const char* label;
    std::function<void(const stdfs::path&)> plant;
    // Removing something that is not there counts as success, because the wanted state is reached.
    // A path below a plain file does not count as already gone and reports ENOTDIR.
    std::string error;  // empty when the removal succeeds
  };
  const Case cases[] = {
      {"a file", [](const stdfs::path& p) { Sandbox::write(p, "x"); }, ""},
      {"a link", [&](const stdfs::path& p) { stdfs::create_symlink(target, p); }, ""},
      {"a link to nothing", [&](const stdfs::path& p) { stdfs::create_symlink(sandbox.root() / "absent", p); }, ""},
      {"nothing", [](const stdfs::path&) {}, ""},
      {"a folder", [](const stdfs::path& p) { stdfs::create_directories(p); }, fs::os_error(EISDIR)},
      {"under a file", [](const stdfs::path& p) { Sandbox::write(p.parent_path(), ""); }, fs::os_error(ENOTDIR)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    stdfs::remove_all(root);
    stdfs::create_directories(root);
    const stdfs::path at = root / "sub" / "file";
    // In that row sub has to be a plain file, which the row writes itself, so it must not be made
    // as a folder here.
    if (std::string_view(c.label) != "under a file") stdfs::create_directories(at.parent_path());
    c.plant(at);
    auto removed = fs::remove_file(at);
    if (c.error.empty()) {
      ASSERT_TRUE(removed) << removed.error();
      EXPECT_TRUE(fs::FileKey::at(at).is_absent());
    } else {
      ASSERT_FALSE(removed);
      EXPECT_EQ(removed.error(), c.error);
    }
  }
  // All the rows share this target, so its content shows that removing a link never reached
  // through to the file.
  EXPECT_EQ(fs::read_or_empty(target), "kept");
}

TEST_F(SandboxTest, TheFoldersAFailedStepMadeAreTakenBackWhileEmptyAndThoseThereStay) {
  const stdfs::path there = sandbox.root() / "there";
  stdfs::create_directories(there);
  const stdfs::path deep = there / "a" / "b" / "c";
  {
    // MadeFolders remembers the folders it had to create, and its destructor removes them again
    // unless keep() was called. The enclosing braces are what trigger the clean-up before the
    // checks that follow.
    fs::MadeFolders made;
    ASSERT_TRUE(made.make(deep, fs::Parent::Private, fs::Links::Refuse));
    struct stat st{};
    ASSERT_EQ(::stat(deep.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    // Another writer's file meanwhile keeps its folder, and the folders above it.
    Sandbox::write(there / "a" / "theirs", "x");
  }
  // On leaving the block c and b are empty and go; a holds the other writer's file and stays, and
  // so does there above it.
  EXPECT_FALSE(stdfs::exists(there / "a" / "b"));
  EXPECT_TRUE(stdfs::exists(there / "a" / "theirs"));
  stdfs::remove_all(there / "a");
  {
    fs::MadeFolders made;
    ASSERT_TRUE(made.make(there / "public", fs::Parent::Public));
    // Marks the step as successful, so the folder outlives the object.
    made.keep();
  }
  EXPECT_TRUE(stdfs::is_directory(there / "public"));
  EXPECT_TRUE(stdfs::is_directory(there));
  {
    // A later folder refused: the ones made before it go too, and what was there stays.
    stdfs::create_symlink(there / "public", there / "linked");
    fs::MadeFolders made;
    // One object collects folders over several calls. This call makes new and inner, the next one
    // is refused, and the clean-up takes both away again.
    ASSERT_TRUE(made.make(there / "new" / "inner", fs::Parent::Private, fs::Links::Refuse));
    EXPECT_EQ(made.make(there / "linked", fs::Parent::Private, fs::Links::Refuse).error(),
              (there / "linked").string() + " is a symbolic link, not a folder.");
  }
  EXPECT_FALSE(stdfs::exists(there / "new"));
  // The refused link and the folder it points to were there before this object, so they are not
  // its to remove.
  EXPECT_TRUE(stdfs::is_directory(there / "public"));
  EXPECT_TRUE(stdfs::is_symlink(there / "linked"));
}

TEST_F(SandboxTest, AWholeChaseFollowsTheFoldersAboveAsWell) {
  // The sandbox may itself lie below a link, as temporary folders can. Its path is resolved first
  // because a whole chase would resolve that part too, and the expected path would otherwise not
  // match.
  const stdfs::path real = stdfs::weakly_canonical(sandbox.root()) / "real";
  stdfs::create_directories(real / "bin");
  Sandbox::write(real / "bin" / "program", "x");
  stdfs::create_directory_symlink(real, sandbox.root() / "linked");
  const stdfs::path through = sandbox.root() / "linked" / "bin" / "program";
  // By default the last part of the path decides: program is a plain file, so the path comes back
  // unchanged although linked above it is a link.
  EXPECT_EQ(*fs::chase(through), through);
  EXPECT_EQ(*fs::chase(through, {.whole = true}), real / "bin" / "program");
  stdfs::create_symlink(through, sandbox.root() / "program-link");
  // Now the last part is a link, and its target in turn runs through linked. The result is
  // nevertheless the real path, without asking for a whole chase.
  EXPECT_EQ(*fs::chase(sandbox.root() / "program-link"), real / "bin" / "program");
  // Nothing there: the path itself, as for no link.
  EXPECT_EQ(*fs::chase(sandbox.root() / "linked" / "absent", {.whole = true}), sandbox.root() / "linked" / "absent");
}

// What the listings keep of the profiles' files: a settled profile is not read again, and any
// change by hand, whatever of the file it keeps, is read and healed.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <mutex>

#include "linux_fixture.h"
#include "open_counter.h"

namespace linux_test {

namespace {

using support::OpenCounter;

// The records' clock, set by hand. The listings these tests look at are those that look at every
// profile, the records sparing them the reading: the listing the process shares is put aside.
class RecordsClock {
 public:
  RecordsClock() {
    {
      std::lock_guard lock(engine::linux::LISTING_CACHE.mutex);
      engine::linux::LISTING_CACHE.off = true;
    }
    std::lock_guard lock(engine::linux::PROFILE_RECORDS.mutex);
    engine::linux::PROFILE_RECORDS.clock = [now = m_now] { return *now; };
  }
  // Long after every file the test has written so far last changed.
  void settle() {
    std::lock_guard lock(engine::linux::PROFILE_RECORDS.mutex);
    *m_now = std::chrono::system_clock::now() + std::chrono::hours(1);
  }

 private:
  std::shared_ptr<std::chrono::system_clock::time_point> m_now =
      std::make_shared<std::chrono::system_clock::time_point>(std::chrono::system_clock::now());
};

enum class Change { InPlaceNewTime, InPlaceTimeKept, RenamedOverTimeKept };

// One byte of the file changed by hand, its size kept, and its modification time too unless
// asked otherwise; a rename over it gives it a new inode.
void change_by_hand(const stdfs::path& file, Change how) {
  std::string text = Sandbox::read(file);
  ASSERT_FALSE(text.empty());
  text[text.size() / 2] ^= 1;
  struct stat before{};
  ASSERT_EQ(::stat(file.c_str(), &before), 0);
  struct timespec times[2] = {before.st_atim, before.st_mtim};
  if (how == Change::InPlaceNewTime) times[1].tv_sec += 100;
  const stdfs::path written = how == Change::RenamedOverTimeKept ? stdfs::path(file.string() + ".by-hand") : file;
  const int fd = ::open(written.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  ::close(fd);
  ASSERT_EQ(::utimensat(AT_FDCWD, written.c_str(), times, 0), 0);
  if (written != file) {
    ASSERT_EQ(::rename(written.c_str(), file.c_str()), 0);
  }
  struct stat after{};
  ASSERT_EQ(::stat(file.c_str(), &after), 0);
  ASSERT_EQ(after.st_size, before.st_size);
  ASSERT_EQ(after.st_ino != before.st_ino, how == Change::RenamedOverTimeKept);
}

const engine::platform::Profile* find(const std::vector<engine::platform::Profile>& listed, const std::string& slug) {
  auto it = std::find_if(listed.begin(), listed.end(), [&](const auto& p) { return p.slug == slug; });
  return it == listed.end() ? nullptr : &*it;
}

// How many of the files opened are not the link broker's, which every listing looks at while
// link routing is on.
int profile_files_among(const std::vector<std::string>& opened) {
  return static_cast<int>(std::count_if(opened.begin(), opened.end(), [](const std::string& name) {
    return !name.starts_with("lumivara-link.");
  }));
}

size_t records_of(const stdfs::path& data_home) {
  std::lock_guard lock(engine::linux::PROFILE_RECORDS.mutex);
  auto it = engine::linux::PROFILE_RECORDS.folders.find(paths::launchers_dir(data_home).native());
  return it == engine::linux::PROFILE_RECORDS.folders.end() ? 0 : it->second->size();
}

}  // namespace

TEST_F(Profiles, ASettledProfileIsNotReadAgainUntilSomethingChanges) {
  install_claude();
  install_icon_source();
  ASSERT_TRUE(linux().create("Work", "teal", "flag"));
  ASSERT_TRUE(linux().create("Home", "red", "flag"));
  RecordsClock clock;
  OpenCounter opens{paths::launchers_dir(data), data / "applications"};
  (void)linux().list();
  (void)opens.take();
  (void)linux().list();
  // A change within the same tick of the file system's clock as the last look would not show in
  // a file's key, so files that have just changed are read at every listing.
  EXPECT_GT(profile_files_among(opens.take_names()), 0);
  clock.settle();
  (void)linux().list();
  EXPECT_GT(profile_files_among(opens.take_names()), 0) << "compared once more, now that they have settled";
  auto listed = linux().list();
  EXPECT_EQ(profile_files_among(opens.take_names()), 0);
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0].name, "Home");
  EXPECT_EQ(listed[1].name, "Work");
  EXPECT_EQ(listed[1].tint, "#14B8A6");

  // The records are those of the profiles found, and no others.
  EXPECT_EQ(records_of(data), 2u);
  ASSERT_TRUE(linux().delete_profile("Home", Purge::Keep));
  EXPECT_EQ(linux().list().size(), 1u);
  EXPECT_EQ(records_of(data), 1u);
  ASSERT_TRUE(linux().delete_profile("Work", Purge::Erase));
  EXPECT_TRUE(linux().list().empty());
  EXPECT_EQ(records_of(data), 0u);
}

TEST_F(Profiles, AFileChangedByHandIsHealedWhateverOfItsKeyItKeeps) {
  install_claude();
  install_icon_source();
  enum class File { Launcher, Entry, Name, Tint };
  struct Case {
    const char* label;
    File file;
    Change change;
  };
  const Case cases[] = {
      {"launcher written in place with a new time", File::Launcher, Change::InPlaceNewTime},
      {"launcher written in place, its time put back", File::Launcher, Change::InPlaceTimeKept},
      {"launcher renamed over, its time kept", File::Launcher, Change::RenamedOverTimeKept},
      {"menu entry written in place with a new time", File::Entry, Change::InPlaceNewTime},
      {"menu entry renamed over, its time kept", File::Entry, Change::RenamedOverTimeKept},
      {"name file renamed over, its time kept", File::Name, Change::RenamedOverTimeKept},
      {"tint file written in place, its time put back", File::Tint, Change::InPlaceTimeKept},
  };
  ASSERT_TRUE(linux().create("Other", "red", "flag"));
  RecordsClock clock;
  OpenCounter opens{paths::launchers_dir(data), data / "applications"};
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.label);
    const std::string name = "Case " + std::to_string(i), slug = "case-" + std::to_string(i);
    ASSERT_TRUE(linux().create(name, "red", "flag"));
    clock.settle();
    (void)linux().list();
    (void)opens.take();
    (void)linux().list();
    ASSERT_EQ(profile_files_among(opens.take_names()), 0) << "settled before the change";

    const stdfs::path file = c.file == File::Launcher ? launcher(slug)
                             : c.file == File::Entry  ? entry(slug)
                             : c.file == File::Name   ? paths::name_path(data, slug)
                                                      : paths::tint_path(data, slug);
    change_by_hand(file, c.change);
    const auto listed = linux().list();
    const auto* profile = find(listed, slug);
    ASSERT_NE(profile, nullptr);
    // "Case 0" becomes "Casd 0", and "#EF4444" "#EF5444".
    const std::string shown = c.file == File::Name ? "Casd " + std::to_string(i) : name;
    EXPECT_EQ(profile->name, shown);
    EXPECT_EQ(Sandbox::read(launcher(slug)), launcher_text(shown, slug));
    EXPECT_EQ(Sandbox::read(entry(slug)), entry_text(shown, slug));
    EXPECT_EQ(profile->tint, c.file == File::Tint ? "#EF5444" : "#EF4444");
    EXPECT_EQ(Sandbox::read(icon(slug)), tinted(c.file == File::Tint ? "EF5444" : "EF4444"));
  }
}

}  // namespace linux_test

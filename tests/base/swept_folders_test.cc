// Each folder is swept once per process, whatever it is called; a tree sweep covers a later
// folder sweep, not the other way round.
#include "base/swept_folders.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/file.h"
#include "base/atomic_write.h"
#include "test_support/dead_pid.h"
#include "test_support/outside_edits.h"
#include "test_support/refused_calls.h"
#include "test_support/temp_dir.h"
#include "test_support/temp_names.h"

namespace tovi {
namespace {

namespace fs = std::filesystem;

class SweptFoldersTest : public ::testing::Test {
 protected:
  // A folder made by an earlier test may have had the inode number of one made here.
  void SetUp() override { forget_swept_folders_for_testing(); }

  // Leaves a file as a writer killed in the middle would, in `folder`.
  fs::path leave_stale(const fs::path& folder, int n) {
    fs::create_directories(folder);
    const fs::path path = folder / temp_name_of("doc.json", dead, n);
    EXPECT_TRUE(write_file_atomic(path, "partial").ok());
    return path;
  }

  // How many folder entries `sweep` makes the sweeps read.
  template <typename Sweep>
  uint64_t entries_read(Sweep sweep) {
    const uint64_t before = directory_entries_swept_for_testing();
    sweep();
    return directory_entries_swept_for_testing() - before;
  }

  TempDir dir;
  const pid_t dead = dead_pid();
};

TEST_F(SweptFoldersTest, SweepsAFolderOnceWhateverItIsCalled) {
  const fs::path folder = dir.path() / "sessions";
  const fs::path first = leave_stale(folder, 0);
  ASSERT_TRUE(write_file_atomic(folder / "chat.json", "[]").ok());
  EXPECT_EQ(entries_read([&] { sweep_stale_temp_files_once(folder, SweepDepth::Folder); }), 2u);
  EXPECT_FALSE(fs::exists(first));

  // Later asks read nothing, through another spelling too: what is left since stays.
  const fs::path later = leave_stale(folder, 1);
  fs::create_directory_symlink(folder, dir.path() / "link");
  const fs::path spellings[] = {folder, dir.path() / "link", dir.path() / "sessions" / ".." / "sessions" / "."};
  for (const fs::path& spelling : spellings) {
    EXPECT_EQ(entries_read([&] { sweep_stale_temp_files_once(spelling, SweepDepth::Folder); }), 0u) << spelling;
  }
  EXPECT_TRUE(fs::exists(later));
  EXPECT_EQ(*read_file(folder / "chat.json"), "[]");

  // A missing folder is not remembered: once made, it is swept at the next ask.
  const fs::path missing = dir.path() / "memory" / "summary";
  sweep_stale_temp_files_once(missing, SweepDepth::Folder);
  const fs::path stale = leave_stale(missing, 2);
  sweep_stale_temp_files_once(missing, SweepDepth::Folder);
  EXPECT_FALSE(fs::exists(stale));
}

TEST_F(SweptFoldersTest, ATreeSweepCoversAFolderSweepNotTheOtherWay) {
  const fs::path task = dir.path() / "tasks" / "chat";
  const fs::path top = leave_stale(task, 0);
  const fs::path below = leave_stale(task / "notes", 1);
  sweep_stale_temp_files_once(task, SweepDepth::Folder);
  EXPECT_FALSE(fs::exists(top));
  EXPECT_TRUE(fs::exists(below));
  sweep_stale_temp_files_once(task, SweepDepth::Tree);
  EXPECT_FALSE(fs::exists(below));

  const fs::path again = leave_stale(task / "notes", 2);
  EXPECT_EQ(entries_read([&] {
              sweep_stale_temp_files_once(task, SweepDepth::Tree);
              sweep_stale_temp_files_once(task, SweepDepth::Folder);
            }),
            0u);
  EXPECT_TRUE(fs::exists(again));
  // A folder below a swept tree is a folder of its own.
  sweep_stale_temp_files_once(task / "notes", SweepDepth::Folder);
  EXPECT_FALSE(fs::exists(again));
}

// A folder its maker notes as made is not walked. A tree (a task folder, which the model sees) is
// looked at every time it is asked for, so another folder put at its path is swept; a folder swept
// alone, or noted as made, is remembered by its path, and one put there later waits for the next
// process (or a sweep of its tree).
TEST_F(SweptFoldersTest, AFolderMadeNowIsNotWalkedAndAReplacedTreeIsSweptAgain) {
  const fs::path task = dir.path() / "tasks" / "n1";
  fs::create_directories(task);
  note_folder_made(task);
  const fs::path left = leave_stale(task, 0);
  EXPECT_EQ(entries_read([&] { sweep_stale_temp_files_once(task, SweepDepth::Tree); }), 0u);
  EXPECT_TRUE(fs::exists(left));

  fs::rename(task, dir.path() / "tasks" / "n1-old");
  const fs::path in_new = leave_stale(task, 1);
  sweep_stale_temp_files_once(task, SweepDepth::Tree);
  EXPECT_FALSE(fs::exists(in_new));

  const fs::path sessions = dir.path() / "sessions";
  fs::create_directories(sessions);
  sweep_stale_temp_files_once(sessions, SweepDepth::Folder);
  fs::rename(sessions, dir.path() / "sessions-old");
  const fs::path later = leave_stale(sessions, 2);
  EXPECT_EQ(entries_read([&] { sweep_stale_temp_files_once(sessions, SweepDepth::Folder); }), 0u);
  EXPECT_TRUE(fs::exists(later));

  // A folder noted as made is remembered by its path too, for a later sweep of it alone (a run
  // folder, at a resume).
  const fs::path run = dir.path() / "runs" / "r1";
  fs::create_directories(run);
  note_folder_made(run);
  fs::rename(run, dir.path() / "runs" / "r1-old");
  const fs::path in_run = leave_stale(run, 3);
  EXPECT_EQ(entries_read([&] { sweep_stale_temp_files_once(run, SweepDepth::Folder); }), 0u);
  EXPECT_TRUE(fs::exists(in_run));
  sweep_stale_temp_files_once(run, SweepDepth::Tree);
  EXPECT_FALSE(fs::exists(in_run));
}

// A task folder removed and made again (restored from a copy, say) is another folder, even when
// the file system hands it the old one's inode number, as ext4 does at once: a dead writer's file
// in it is swept at the next ask for its tree. Only where the file system keeps birth times.
TEST_F(SweptFoldersTest, ATreeMadeAgainUnderItsOldInodeNumberIsSweptAgain) {
  const fs::path tasks = dir.path() / "tasks";
  const fs::path task = tasks / "n1";
  fs::create_directories(task);
  struct statx born {};
  ASSERT_EQ(::statx(AT_FDCWD, task.c_str(), 0, STATX_INO | STATX_BTIME, &born), 0);
  if ((born.stx_mask & STATX_BTIME) == 0) GTEST_SKIP() << "the file system here keeps no birth times";
  sweep_stale_temp_files_once(task, SweepDepth::Tree);
  // Made again after the clock moved on, so that the new folder is born later.
  wait_past_change_time(task);
  fs::remove(task);

  // A freed inode number is handed out again soon: folders are made until one has it (or a few
  // were tried), which then takes the path; the others go again.
  bool same_inode = false;
  std::vector<fs::path> spare;
  for (int attempt = 0; attempt < 16 && !same_inode; ++attempt) {
    const fs::path made = tasks / ("n1.remade-" + std::to_string(attempt));
    fs::create_directory(made);
    struct stat st {};
    ASSERT_EQ(::stat(made.c_str(), &st), 0);
    same_inode = st.st_ino == born.stx_ino;
    if (same_inode) {
      fs::rename(made, task);
    } else {
      spare.push_back(made);
    }
  }
  for (const fs::path& made : spare) fs::remove(made);
  if (!same_inode) GTEST_SKIP() << "the file system gave no folder the removed one's inode number";

  const fs::path stale = leave_stale(task, 0);
  sweep_stale_temp_files_once(task, SweepDepth::Tree);
  EXPECT_FALSE(fs::exists(stale));
}

// Where statx is refused (a seccomp filter of an older container runtime answers EPERM, a newer
// one's ENOSYS), folders are looked at with fstatat: a dead writer's file goes from a folder and
// from a tree, both are remembered as swept, and a folder put in the tree's place is swept at once.
TEST_F(SweptFoldersTest, FoldersAreSweptAndRememberedWhereStatxIsRefused) {
  for (const int error : {EPERM, ENOSYS}) {
    SCOPED_TRACE("statx refused with errno " + std::to_string(error));
    const fs::path sessions = dir.path() / ("sessions-" + std::to_string(error));
    const fs::path task = dir.path() / ("task-" + std::to_string(error));
    const fs::path in_folder = leave_stale(sessions, 0);
    const fs::path in_tree = leave_stale(task / "notes", 1);
    expect_with_calls_refused({{SYS_statx, error}}, [&] {
      sweep_stale_temp_files_once(sessions, SweepDepth::Folder);
      sweep_stale_temp_files_once(task, SweepDepth::Tree);
      EXPECT_FALSE(fs::exists(in_folder));
      EXPECT_FALSE(fs::exists(in_tree));

      const fs::path later = leave_stale(task / "notes", 2);
      EXPECT_EQ(entries_read([&] {
                  sweep_stale_temp_files_once(sessions, SweepDepth::Folder);
                  sweep_stale_temp_files_once(task, SweepDepth::Tree);
                  sweep_stale_temp_files_once(task / "notes" / "..", SweepDepth::Tree);
                }),
                0u);
      EXPECT_TRUE(fs::exists(later));

      fs::rename(task, task.string() + "-old");
      const fs::path in_new = leave_stale(task, 3);
      sweep_stale_temp_files_once(task, SweepDepth::Tree);
      EXPECT_FALSE(fs::exists(in_new));
    });
  }
}

}  // namespace
}  // namespace tovi

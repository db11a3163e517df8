/*
 * Checks that opening a path relative to a root folder descriptor follows links only while they
 * stay inside the root, and answers EXDEV for any way out. The fixture builds a root holding
 * files, links that stay inside, links that lead to a secret beside the root, a /proc link and a
 * link to itself. Every test runs once for each Way: open_beneath, open_beneath_by_walk, or
 * open_beneath with openat2 refused with one errno. read turns each open into the file's text or
 * its errno, so each case compares as one string. A last test checks that open_folder_beneath
 * makes missing folders only inside the root.
 */
#include "base/beneath.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <functional>
#include <ostream>

#include "base/file.h"
#include "base/atomic_write.h"
#include "test_support/refused_calls.h"
#include "test_support/temp_dir.h"

namespace tovi {
namespace {

namespace fs = std::filesystem;

using Opener = std::function<BeneathOpen(int, std::string_view, int, mode_t)>;

// How the tests open paths: by the kernel where it can (`open_beneath`), always by the walk, or
// with openat2 refused with an errno, as a sandbox refuses it (the checks then run in a child
// process whose seccomp filter refuses it).
struct Way {
  // Names the way in test names and failure messages.
  const char* name;
  bool walk = false;
  // Zero leaves openat2 alone; any other value is the errno a refused openat2 answers.
  int openat2_refused = 0;
};

// Lets gtest print a Way by its name.
void PrintTo(const Way& way, std::ostream* out) { *out << way.name; }

// A root folder with files and links of every kind, and a secret beside it.
class BeneathTest : public ::testing::TestWithParam<Way> {
 protected:
  // "back" resolves deeper/.. to sub and stays inside; "chain_dir_out" goes in through to_dir_in
  // and then out through to_dir_out; "to_proc" leaves through /proc/self/root.
  BeneathTest() {
    root_ = dir_.path() / "root";
    fs::create_directories(root_ / "sub" / "deeper");
    fs::create_directories(dir_.path() / "outside");
    write(dir_.path() / "outside" / "secret.txt", "secret");
    write(root_ / "inside.txt", "in");
    write(root_ / "sub" / "deep.txt", "deep");
    fs::create_symlink("inside.txt", root_ / "to_file_in");
    fs::create_symlink("sub", root_ / "to_dir_in");
    fs::create_symlink("../inside.txt", root_ / "sub" / "up_in");
    fs::create_symlink("sub/up_in", root_ / "chain_in");
    fs::create_symlink("deeper/..", root_ / "sub" / "back");
    fs::create_symlink("../outside/secret.txt", root_ / "to_file_out");
    fs::create_symlink("../outside", root_ / "to_dir_out");
    fs::create_symlink((dir_.path() / "outside" / "secret.txt").string(), root_ / "to_abs");
    fs::create_symlink("../../outside/secret.txt", root_ / "sub" / "escape");
    fs::create_symlink("sub/escape", root_ / "chain_out");
    fs::create_symlink("to_dir_in/../to_dir_out", root_ / "chain_dir_out");
    fs::create_symlink("/proc/self/root/etc/hostname", root_ / "to_proc");
    fs::create_symlink("loop", root_ / "loop");
    // An O_PATH descriptor is enough as the starting point for the relative opens.
    root_fd_ = UniqueFd(::open(root_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  }

  static void write(const fs::path& path, std::string_view text) { ASSERT_TRUE(write_file_atomic(path, text).ok()); }

  // open_beneath_by_walk is used only when the way asks for the walk.
  Opener opener() const {
    if (GetParam().walk) return open_beneath_by_walk;
    return open_beneath;
  }

  // Runs `checks` where openat2 is refused as this test's way says.
  static void run(const std::function<void()>& checks) {
    // With no errno given, the checks run directly in this process.
    if (GetParam().openat2_refused == 0) return checks();
    expect_with_calls_refused({{SYS_openat2, GetParam().openat2_refused}}, checks);
  }

  // The text of the file opened below the root, or the errno.
  std::string read(std::string_view relative) {
    // Mode 0 because these opens never create.
    BeneathOpen opened = opener()(root_fd_.get(), relative, O_RDONLY | O_CLOEXEC, 0);
    if (!opened.ok()) return "errno " + std::to_string(opened.error);
    Result<std::string> text = read_open_file(opened.fd.get());
    return text.ok() ? *text : text.error();
  }

  TempDir dir_;
  fs::path root_;
  UniqueFd root_fd_;
};

TEST_P(BeneathTest, FollowsLinksOnlyWhileTheyStayInside) {
  run([&] {
    const std::string exdev = "errno " + std::to_string(EXDEV);
    struct Case {
      const char* path;
      std::string expected;
    };
    const Case cases[] = {
        {"inside.txt", "in"},
        {"sub/deep.txt", "deep"},
        {"./sub//deep.txt", "deep"},
        {"sub/../inside.txt", "in"},
        {"sub/deeper/../../inside.txt", "in"},
        {"to_file_in", "in"},
        {"to_dir_in/deep.txt", "deep"},
        {"sub/up_in", "in"},
        {"chain_in", "in"},
        {"sub/back/deep.txt", "deep"},
        {"missing.txt", "errno " + std::to_string(ENOENT)},
        {"inside.txt/x", "errno " + std::to_string(ENOTDIR)},
        {"loop", "errno " + std::to_string(ELOOP)},
        // Out of the root: through "..", a link to a file, to a folder, absolute, chained, /proc.
        {"..", exdev},
        {"../outside/secret.txt", exdev},
        {"sub/../../outside/secret.txt", exdev},
        {"to_file_out", exdev},
        {"to_dir_out/secret.txt", exdev},
        {"to_abs", exdev},
        {"sub/escape", exdev},
        {"chain_out", exdev},
        {"chain_dir_out/secret.txt", exdev},
        {"to_proc", exdev},
    };
    // Every escape, whether by "..", a relative link, an absolute link, a chain or /proc, must end
    // in EXDEV rather than in the secret's text.
    for (const Case& c : cases) EXPECT_EQ(read(c.path), c.expected) << c.path;
  });
}

// Creation through a link that stays inside lands in sub, and through a link that leads out it is
// refused.
TEST_P(BeneathTest, CreatesOnlyBelowTheRoot) {
  run([&] {
    // O_EXCL makes the open fail if new.txt is already there, so success means it was made now.
    BeneathOpen made = opener()(root_fd_.get(), "to_dir_in/new.txt", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    ASSERT_TRUE(made.ok()) << made.error;
    EXPECT_TRUE(fs::exists(root_ / "sub" / "new.txt"));
    BeneathOpen refused = opener()(root_fd_.get(), "to_dir_out/new.txt", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    EXPECT_EQ(refused.error, EXDEV);
    // A dangling link at the final name is not created through.
    fs::create_symlink("../outside/planted.txt", root_ / "dangling");
    // Without O_EXCL the open would otherwise follow the dangling link; the last check shows
    // nothing was made outside.
    BeneathOpen dangling = opener()(root_fd_.get(), "dangling", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    EXPECT_FALSE(dangling.ok());
    EXPECT_FALSE(fs::exists(dir_.path() / "outside" / "planted.txt"));
  });
}

// The name generator appends each way's name to the test names.
INSTANTIATE_TEST_SUITE_P(EveryWay, BeneathTest,
                         ::testing::Values(Way{"kernel"}, Way{"walk", true}, Way{"openat2_EPERM", false, EPERM},
                                           Way{"openat2_ENOSYS", false, ENOSYS},
                                           Way{"openat2_EOPNOTSUPP", false, EOPNOTSUPP},
                                           Way{"openat2_EINVAL", false, EINVAL}),
                         [](const ::testing::TestParamInfo<Way>& way) { return std::string(way.param.name); });

// The third argument says whether missing folders are made. Without it, a missing path answers
// ENOENT and makes nothing; a path leading out answers EXDEV and leaves the outside folder empty;
// an empty path opens the root itself.
TEST(OpenFolderBeneath, MakesMissingFoldersInsideOnly) {
  TempDir dir;
  const fs::path root = dir.path() / "root";
  fs::create_directories(root / "sub");
  fs::create_directories(dir.path() / "outside");
  fs::create_symlink("sub", root / "to_dir_in");
  fs::create_symlink("../outside", root / "to_dir_out");
  UniqueFd root_fd(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));

  BeneathOpen made = open_folder_beneath(root_fd.get(), "to_dir_in/a/b", true);
  ASSERT_TRUE(made.ok()) << made.error;
  EXPECT_TRUE(fs::is_directory(root / "sub" / "a" / "b"));
  EXPECT_EQ(open_folder_beneath(root_fd.get(), "x/y", false).error, ENOENT);
  EXPECT_FALSE(fs::exists(root / "x"));
  EXPECT_EQ(open_folder_beneath(root_fd.get(), "to_dir_out/a", true).error, EXDEV);
  EXPECT_TRUE(fs::is_empty(dir.path() / "outside"));
  EXPECT_TRUE(open_folder_beneath(root_fd.get(), "", false).ok());
}

}  // namespace
}  // namespace tovi

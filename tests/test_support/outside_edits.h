// Changes made to a file behind the library's back, the way a person's tools make them: the new
// bytes go in place, or the file is cut to nothing and written again, or removed and made again
// (under its old inode number where the file system hands it back), and every time the old
// modification time is put back (`touch -r`, `rsync -t --inplace`, `cp -p` over the file).
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/file.h"

namespace tovi {

enum class OutsideEdit {
  InPlace,           // the changed bytes written over the old ones
  TruncateRewrite,   // cut to nothing, then the whole new text written
  RemoveRemake,      // removed, then made again with the new text
};

inline const char* outside_edit_name(OutsideEdit edit) {
  switch (edit) {
    case OutsideEdit::InPlace: return "edited in place";
    case OutsideEdit::TruncateRewrite: return "truncated and rewritten";
    case OutsideEdit::RemoveRemake: return "removed and made again";
  }
  return "";
}

inline constexpr OutsideEdit kOutsideEdits[] = {OutsideEdit::InPlace, OutsideEdit::TruncateRewrite,
                                                OutsideEdit::RemoveRemake};

// A person's edit comes well after the library's last write. Where the file system stamps changes
// with the kernel's coarse clock only (before Linux 6.13), an edit in the same tick of that clock
// would keep the change time (see FileIdentity): wait until the clock has moved past it.
inline void wait_past_change_time(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return;
  for (;;) {
    struct timespec now {};
    ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
    if (now.tv_sec > st.st_ctim.tv_sec || (now.tv_sec == st.st_ctim.tv_sec && now.tv_nsec > st.st_ctim.tv_nsec)) {
      return;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
}

// Replaces the file's text with `text` (of the same size, so only the change time can tell) by
// `edit`, then puts the old modification time back. Returns false when something failed. With
// RemoveRemake, `same_inode` (when given) tells whether the new file got the old inode number.
inline bool edit_from_outside(const std::filesystem::path& path, std::string_view text, OutsideEdit edit,
                              bool* same_inode = nullptr) {
  struct stat before {};
  if (::stat(path.c_str(), &before) != 0 || before.st_size != static_cast<off_t>(text.size())) return false;
  wait_past_change_time(path);
  int fd = -1;
  if (edit == OutsideEdit::RemoveRemake) {
    // A freed inode number is handed out again soon in its folder: new files are made until one
    // has it (or a few tried), which then takes the name; the others go again.
    if (::unlink(path.c_str()) != 0) return false;
    std::vector<std::string> spare;
    for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
      std::string name = path.string() + ".remade-" + std::to_string(attempt);
      int made = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
      if (made < 0) break;
      struct stat now {};
      if ((::fstat(made, &now) == 0 && now.st_ino == before.st_ino) || attempt == 15) {
        fd = made;
        if (::rename(name.c_str(), path.c_str()) != 0) return false;
      } else {
        ::close(made);
        spare.push_back(std::move(name));
      }
    }
    for (const std::string& name : spare) ::unlink(name.c_str());
  } else {
    fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC | (edit == OutsideEdit::TruncateRewrite ? O_TRUNC : 0));
  }
  if (fd < 0) return false;
  bool ok = write_all(fd, text).ok();
  struct stat after {};
  ok = ok && ::fstat(fd, &after) == 0;
  if (same_inode != nullptr) *same_inode = ok && after.st_ino == before.st_ino;
  struct timespec times[2] = {before.st_atim, before.st_mtim};
  ok = ok && ::futimens(fd, times) == 0;
  return ::close(fd) == 0 && ok;
}

// Appends the bytes to the file (made when missing), as another writer would.
inline bool append_from_outside(const std::filesystem::path& path, std::string_view bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  bool ok = write_all(fd, bytes).ok();
  return ::close(fd) == 0 && ok;
}

// The same with the file's text changed by replacing the first `from` with `to` (of one size).
inline bool edit_from_outside(const std::filesystem::path& path, std::string_view from, std::string_view to,
                              OutsideEdit edit, bool* same_inode = nullptr) {
  Result<std::string> text = read_file(path);
  if (!text.ok() || from.size() != to.size()) return false;
  size_t at = text->find(from);
  if (at == std::string::npos) return false;
  text->replace(at, from.size(), to);
  return edit_from_outside(path, *text, edit, same_inode);
}

}  // namespace tovi

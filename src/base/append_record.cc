#include "base/append_record.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <functional>
#include <string>

#include "base/file.h"
#include "base/os_error.h"
#include "base/unique_fd.h"

namespace tovi {

namespace fs = std::filesystem;
namespace {

// Opens the file for appending with `flags`, making its folder when the open finds it missing.
int open_for_append(const fs::path& path, int flags, AppendStep& failed_step, Status& folder_made) {
  int fd = ::open(path.c_str(), flags, 0644);
  if (fd >= 0 || !folder_in_the_way(errno) || !path.has_parent_path()) return fd;
  folder_made = create_dir_all(path.parent_path());
  if (!folder_made.ok()) {
    failed_step = AppendStep::Folder;
    return -1;
  }
  return ::open(path.c_str(), flags, 0644);
}

}  // namespace

Status append_record(const fs::path& path, std::string_view line, AppendStep& failed_step) {
  failed_step = AppendStep::Open;
  Status folder_made;
  // Read access serves to look at the last byte; a file that only allows writing is appended to
  // without that look.
  bool readable = true;
  UniqueFd fd(open_for_append(path, O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, failed_step, folder_made));
  if (!fd.valid() && failed_step == AppendStep::Open && errno == EACCES) {
    readable = false;
    fd = UniqueFd(open_for_append(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, failed_step, folder_made));
  }
  if (!fd.valid()) return failed_step == AppendStep::Folder ? folder_made : errno_error();
  failed_step = AppendStep::Write;
  // The last byte is looked at on every append: whoever wrote to the file since (another writer,
  // an edit in place, a file removed and made again) may have left it without a final line feed.
  // A log takes many records in a row, so the look first reads two bytes from where this thread's
  // last append to the same path ended: one byte comes back only when the file ends exactly there,
  // and it is then the file's last byte, whatever happened to the file since. Any other answer
  // looks at the file's size first. (Only the path's hash is kept: a wrong guess costs one read.)
  static thread_local uint64_t last_path = 0;
  static thread_local off_t last_end = 0;
  const uint64_t path_hash = std::hash<std::string_view>{}(path.native());
  char last = '\n';
  off_t size = -1;  // the file's size before this append, when known
  if (readable) {
    char tail[2];
    if (last_end > 0 && last_path == path_hash && ::pread(fd.get(), tail, 2, last_end - 1) == 1) {
      size = last_end;
      last = tail[0];
    } else if (struct stat st {}; ::fstat(fd.get(), &st) == 0) {
      size = st.st_size;
      if (size > 0 && ::pread(fd.get(), &last, 1, size - 1) != 1) last = '\n';  // unreadable: nothing to mend
    }
  }
  last_end = 0;
  Status written;
  size_t appended = line.size();
  if (last != '\n') {
    // The tail of an append cut short: ended in the same write, so it cannot swallow this record.
    std::string mended;
    mended.reserve(line.size() + 1);
    mended.push_back('\n');
    mended.append(line);
    written = write_all(fd.get(), mended);
    appended = mended.size();
  } else {
    written = write_all(fd.get(), line);
  }
  if (::close(fd.release()) != 0 && written.ok()) return errno_error();
  if (written.ok() && size >= 0) {
    last_path = path_hash;
    last_end = size + static_cast<off_t>(appended);
  }
  return written;
}

}  // namespace tovi

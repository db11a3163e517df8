// Locks named by a file's path, shared by the whole process.
//
// Objects that read a file, change it and write it back (a session file and its memory files)
// may be many for one file: two agents of one name share their folder. A `PathLock` on the file
// serialises them whichever object they belong to. Paths are compared in canonical form (links
// and ".." resolved as far as the folders exist), so two spellings of one file share one lock.
#pragma once

#include <filesystem>
#include <string>

namespace tovi {

class PathLock {
 public:
  // Waits until no other thread holds the lock of `path`, then holds it until destroyed. A
  // thread that holds it already takes it again at once (it is free when the last of that
  // thread's holders ends), so a nested use cannot wait for itself.
  explicit PathLock(const std::filesystem::path& path);
  // The same for a name already in the form `key` gives (e.g. a file name joined to the key of
  // its folder, worked out once): no file system call.
  struct Keyed {};
  PathLock(Keyed, std::string key);
  ~PathLock();
  PathLock(const PathLock&) = delete;
  PathLock& operator=(const PathLock&) = delete;

  // The name under which the lock of `path` is kept: the canonical path where it can be made,
  // else the absolute path in normal form.
  static std::string key(const std::filesystem::path& path);

  struct Entry;

 private:
  Entry* entry_;
};

}  // namespace tovi

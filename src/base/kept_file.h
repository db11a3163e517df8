// The one rule for whatever the library keeps in memory in place of a file between calls (a
// session's history and text, a memory store's state, the text of a document last written): it
// stands for the file only while the file system says that the file at the path is exactly the
// one this process last wrote or read there (`FileIdentity`: device, inode, size, modification
// time and the change time that no user can set back). Every kept copy asks a `KeptFile`; nothing
// else compares identities (examples compiled in tests/base/kept_file_test.cc):
//
//   KeptFile kept;
//   kept.remember(path, written);  // the identity a write (or read) of `path` gave
//   Result<KeptFile::Look> look = kept.look(path, [&] { return text; });
//   bool stands = look.ok() && *look == KeptFile::Look::Unchanged;  // `text` may stand for the file
//
// In builds with the library's debug checks (`kDebugChecks`: without NDEBUG, or with a sanitizer)
// every "unchanged" answer is checked against the file: it must then hold exactly the kept text,
// which the caller gives through a function called only in those builds. A file that still shows
// the remembered identity but holds other bytes ends the process with a message naming it.
//
// Not thread-safe: each owner uses its own from one thread at a time.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/debug_checks.h"
#include "base/file.h"
#include "base/result.h"

namespace tovi {

class KeptFile {
 public:
  enum class Look {
    Missing,    // nothing at the path (a missing folder on the way included)
    Unchanged,  // exactly the file remembered for this path
    Changed,    // anything else: another file, a changed one, or nothing remembered for the path
  };

  // Remembers the identity of the file just written or read at `path`; nothing (an identity that
  // could not be learnt) forgets.
  void remember(const std::filesystem::path& path, std::optional<FileIdentity> identity);
  void forget();
  bool remembers(const std::filesystem::path& path) const { return identity_ && path == path_; }

  // What is at `path` now, measured against the file remembered. A failed look is an error (the
  // OS text).
  Result<Look> look(const std::filesystem::path& path) const;

  // The same, and with the debug checks an "unchanged" answer is checked: the file must hold exactly
  // `kept_text()` (anything convertible to std::string_view).
  template <typename KeptText>
  Result<Look> look(const std::filesystem::path& path, KeptText&& kept_text) const {
    Result<Look> now = look(path);
    if constexpr (kDebugChecks) {
      if (now.ok() && *now == Look::Unchanged) check_holds(path, std::forward<KeptText>(kept_text)());
    } else {
      (void)kept_text;
    }
    return now;
  }

  // Whether the file at `path` is exactly the one remembered (a failed look: no), checked as above.
  template <typename KeptText>
  bool unchanged(const std::filesystem::path& path, KeptText&& kept_text) const {
    Result<Look> now = look(path, std::forward<KeptText>(kept_text));
    return now.ok() && *now == Look::Unchanged;
  }

 private:
  // Ends the process when the file at `path`, read with the remembered identity, does not hold
  // exactly `text` (a file changed since the look gives no verdict).
  void check_holds(const std::filesystem::path& path, std::string_view text) const;

  std::filesystem::path path_;
  std::optional<FileIdentity> identity_;
};

}  // namespace tovi

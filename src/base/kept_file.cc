/*
 * Holds one path and the identity last remembered for it: remember stores it, or forgets when no
 * identity is given; look compares a fresh file_identity with it; check_holds rereads the file for
 * the debug check.
 */
#include "base/kept_file.h"

#include <cstdio>
#include <cstdlib>

namespace tovi {

void KeptFile::remember(const std::filesystem::path& path, std::optional<FileIdentity> identity) {
  if (!identity) {
    forget();
    return;
  }
  if (path != path_) path_ = path;
  identity_ = *identity;
}

void KeptFile::forget() {
  path_.clear();
  identity_.reset();
}

Result<KeptFile::Look> KeptFile::look(const std::filesystem::path& path) const {
  Result<std::optional<FileIdentity>> now = file_identity(path);
  if (!now.ok()) return std::move(now).take_error();
  if (!*now) return Look::Missing;
  return remembers(path) && **now == *identity_ ? Look::Unchanged : Look::Changed;
}

void KeptFile::check_holds(const std::filesystem::path& path, std::string_view text) const {
  FileIdentity read{};
  Result<std::string> held = read_file(path, read);
  // A failed read, a file whose identity differs from the remembered one (changed after the look),
  // or matching bytes give no verdict.
  if (!held.ok() || read != *identity_ || *held == text) return;
  std::fprintf(stderr, "tovi: %s shows the identity of the file kept in memory but holds other bytes\n",
               path.c_str());
  std::abort();
}

}  // namespace tovi

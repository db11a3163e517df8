#include "core/memory/memory_file.h"

#include "base/atomic_write.h"
#include "base/file.h"
#include "base/guarded_writes.h"
#include "base/log.h"
#include "base/swept_folders.h"
#include "base/utf8.h"

namespace tovi::core {
namespace {

// A store's folder may hold what a write killed in the middle left beside a memory file: swept at
// the store's first read in the folder in this process (every store reads its file before it
// writes it).
void sweep_store_folder(const std::filesystem::path& path) {
  if (path.has_parent_path()) sweep_stale_temp_files_once(path.parent_path(), SweepDepth::Folder);
}

}  // namespace

Result<std::optional<std::string>> read_memory_file(const std::filesystem::path& path, std::string_view label,
                                                    std::string_view open_verb) {
  sweep_store_folder(path);
  // The open answers whether the file is there; only when it fails otherwise does a look at the
  // path tell a failed check (its cause alone) from a file that could not be opened.
  ReadStep step = ReadStep::Open;
  Result<std::optional<std::string>> text = read_file_if_there(path, step);
  if (!text.ok() && step == ReadStep::Open) {
    Result<bool> exists = path_exists(path);
    if (!exists.ok()) return std::move(exists).take_error();
    if (!*exists) return std::optional<std::string>();
  }
  if (!text.ok()) {
    std::string_view verb = step == ReadStep::Open ? open_verb : std::string_view("read");
    return fail("Failed to " + std::string(verb) + " " + std::string(label) + ": " + text.error());
  }
  if (!text->has_value()) return text;
  if (!is_valid_utf8(**text)) {
    return fail("Failed to read " + std::string(label) + ": stream did not contain valid UTF-8");
  }
  return text;
}

Status write_memory_file(const std::filesystem::path& path, std::string_view label, std::string_view bytes,
                         std::optional<FileIdentity>* written) {
  // A store's file is written under the turn's session lock, looked at just before the file is
  // replaced.
  WriteStep step = WriteStep::Write;
  const std::string_view pieces[] = {bytes};
  Status status = write_file_atomic_making_folder(path, pieces, step, written, &guarded_write_allowed);
  if (status.ok()) return status;
  if (step == WriteStep::Refused) return fail("Failed to write " + std::string(label) + ": " + status.error());
  // A store's write is best effort for the turn, which answers all the same: the loss is logged.
  log_event(LogLevel::Error, kMemoryLogTarget, "Failed to write memory file",
            {{"path", utf8_lossy(path.native())}, {"error", status.error()}});
  if (step == WriteStep::Folder) return fail("Failed to create " + std::string(label) + " directory: " + status.error());
  return fail("Failed to write " + std::string(label) + ": " + status.error());
}

}  // namespace tovi::core

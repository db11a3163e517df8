// Reading and writing a memory store's file, with failures worded after the store
// ("Failed to read summary memory: ..."). A read first sweeps the file's folder of temporary files
// that writes killed in the middle left (`sweep_stale_temp_files_once`: walked at the first use of
// the folder in the process only); every store reads its file before it writes it.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/file.h"
#include "base/result.h"

namespace tovi::core {

inline constexpr std::string_view kMemoryLogTarget = "tovi::memory";

// The whole file as valid UTF-8 text, or none when it does not exist. A failed existence check
// gives the cause's text alone; a failure to open gives "Failed to {open_verb} {label}: {}";
// a failure to read, or bytes that are not UTF-8 ("stream did not contain valid UTF-8"),
// "Failed to read {label}: {}".
Result<std::optional<std::string>> read_memory_file(const std::filesystem::path& path, std::string_view label,
                                                    std::string_view open_verb = "read");

// Creates the file's folder ("Failed to create {label} directory: {}") and replaces the file
// with the bytes through a temporary file and a rename, so a crash or a full disk never leaves a
// torn file ("Failed to write {label}: {}"). A failed write (not one the turn's lock refuses) is
// also logged as an error (target `kMemoryLogTarget`, with the file's path and the system's error):
// the turn that asked for it answers all the same. With `written`, a successful write also gives the
// identity of the file it put in place, or nothing when that could not be learnt.
Status write_memory_file(const std::filesystem::path& path, std::string_view label, std::string_view bytes,
                         std::optional<FileIdentity>* written = nullptr);

}  // namespace tovi::core

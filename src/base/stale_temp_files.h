// The sweep of stale temporary files: what whole-file writes (base/atomic_write.h) of processes
// killed in the middle of a write left behind. Callers sweep a folder once per process through
// `sweep_stale_temp_files_once` (base/swept_folders.h).
//
// Threading: any thread may sweep; two sweeps of one folder at once both remove only dead files.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>

namespace tovi {

// How far a sweep goes: the folder's own entries, or every folder below it too.
enum class SweepDepth { Folder, Tree };

// Removes the temporary files that whole-file writes of processes no longer running have left in
// the folder (and, for a tree, in every folder below it): regular files whose name has the shape
// of a temporary file's (base/temp_name.h) with this process's token, and whose process id names
// no running process. Only such a file is proven dead: a process id means something only in its
// own pid namespace, so files of other tokens (a writer in another container or on another host
// sharing the folder, whose process may well be running) are kept, and so are names of the older
// shape, which carry no token. A process whose token is unknown (see `temp_file_token`) removes
// nothing. Never follows a link and never touches any other name (".tmp-" names of older versions
// or anyone else's included) or a live process's file. Reads every entry of the folders it walks.
// Returns how many were removed; failures are skipped.
size_t sweep_stale_temp_files(const std::filesystem::path& root, SweepDepth depth = SweepDepth::Tree);

// The same for an open folder (the descriptor stays open and its position is left alone).
size_t sweep_stale_temp_files_at(int folder_fd, SweepDepth depth);

// For tests only: how many folder entries the sweeps of this process have read so far.
uint64_t directory_entries_swept_for_testing();

}  // namespace tovi

// Which folders this process has swept of stale temporary files, so that each is swept once.
//
// A folder where the library writes whole files (a sessions folder, a memory store's folder, a
// run's folder, a run's task folder) may hold a temporary file that a process killed in the
// middle of a write left behind (see base/atomic_write.h). Each use of such a folder asks for the
// sweep before it reads the folder or lets the model see it; only the first ask in the process
// walks the folder, so a use costs nothing that grows with what the folder holds. Folders are told
// apart by device, inode and birth time: another spelling of a swept folder (relative, through a
// link) is not swept again, and what is put in the folder later (a file the model writes) changes
// none of them. A folder swept alone (not its tree: a sessions folder, a memory store's folder, a
// run folder, asked at every turn or save) is also remembered by its path as spelt, so that a later
// ask costs a set look-up and no system call; a folder put in its place later is then swept by the
// next process, as a file left there after the sweep is. A tree (a task folder, which the model
// sees) is looked at (one statx) at every ask, so a folder put in its place (moved there, or
// removed and made again) is swept at once, even under the inode number of the one swept, which
// ext4 hands to the next folder made. That takes the birth time: where the file system keeps none
// (statx gives none: older kernels' tmpfs, some network file systems), a folder made again under
// the old inode number is taken for the one swept, and a file a dead writer left in it waits for
// the next process. Birth times come from the kernel's coarse clock, so a folder made within one
// of its ticks (a few milliseconds) of the one it replaces can show the same birth time too.
// Where statx is refused (a seccomp filter of an older container runtime answers EPERM), folders
// are looked at with fstatat instead, from the first refusal on: they are swept and remembered as
// above, told apart by device and inode alone, as where the file system keeps no birth time.
//
// Threading: any thread may ask. Two threads asking for the same unswept folder at once may both
// walk it (both remove only dead files); neither waits for the other. A child made by fork keeps
// what its parent had swept.
#pragma once

#include <filesystem>

#include "base/file.h"
#include "base/stale_temp_files.h"

namespace tovi {

// Sweeps `folder` (`sweep_stale_temp_files` with `depth`) unless this process already swept it to
// that depth: a tree sweep covers a later folder sweep of the same folder, not the other way round.
// A folder that cannot be opened is not swept, and is tried again at the next ask.
void sweep_stale_temp_files_once(const std::filesystem::path& folder, SweepDepth depth);

// Records `folder`, which the caller has just made (so it is empty), as swept with everything below
// it, without walking it: a later ask for its tree costs one stat, for the folder alone nothing.
void note_folder_made(const std::filesystem::path& folder);

// `make_dir` for a folder whose stale temporary files are swept before use: one made now is empty,
// so it is noted as made (above). True when this call made it.
Result<bool> make_swept_dir(const std::filesystem::path& folder);

// For tests only: forgets every folder swept, so that a folder made with a reused inode number
// is swept again.
void forget_swept_folders_for_testing();

}  // namespace tovi

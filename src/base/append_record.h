// Appends to line files (a log of events, a memory's lines): one record a line, each put in with
// a single write, so records of several writers never interleave within a line. Failures carry the
// OS error text ("No such file or directory (os error 2)").
//
// Threading: any thread may append. Each thread remembers where its last append ended (see
// `append_record`), which only saves a look at the file's size.
#pragma once

#include <filesystem>
#include <string_view>

#include "base/result.h"

namespace tovi {

// Where an append failed: making the file's folder, opening the file for appending, or writing
// the bytes once open.
enum class AppendStep { Folder, Open, Write };

// Appends one record line (`line` ends with a line feed) to a line-per-record file with a single
// write. The file is created when missing, and its folder too (when the open finds it missing).
// The file's last byte is looked at on every append (one read): a file that does not end with a
// line feed (the tail of an append cut short, or an edit) gets one in the same write, so its tail
// cannot swallow this record.
Status append_record(const std::filesystem::path& path, std::string_view line, AppendStep& failed_step);

}  // namespace tovi

// Snapshots of a folder's whole content, to show that an operation left files as they were.
#pragma once

#include <filesystem>
#include <map>
#include <set>
#include <string>

#include "base/file.h"

namespace tovi {

// Everything under a folder, by path relative to it: a file's bytes, "<folder>" or "<link>". Two
// equal snapshots mean nothing under the folder was created, removed or changed.
using FolderSnapshot = std::map<std::string, std::string>;
inline FolderSnapshot snapshot(const std::filesystem::path& folder) {
  FolderSnapshot entries;
  if (!std::filesystem::exists(folder)) return entries;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
    std::string name = std::filesystem::relative(entry.path(), folder).string();
    if (entry.is_symlink()) {
      entries[name] = "<link>";
    } else if (entry.is_directory()) {
      entries[name] = "<folder>";
    } else {
      Result<std::string> bytes = read_file(entry.path());
      entries[name] = bytes.ok() ? *bytes : "<unreadable>";
    }
  }
  return entries;
}

// The names of a folder's own entries.
inline std::set<std::string> names_in(const std::filesystem::path& folder) {
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) names.insert(entry.path().filename().string());
  return names;
}

// The snapshot without one top-level entry and everything under it (a run folder, say).
inline FolderSnapshot without_entry(FolderSnapshot entries, const std::string& name) {
  std::erase_if(entries, [&](const auto& entry) {
    return entry.first == name || entry.first.starts_with(name + "/");
  });
  return entries;
}

}  // namespace tovi

// Small file helpers for the memory store tests.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "base/atomic_write.h"
#include "base/file.h"

namespace tovi::core {

// On a failed read it records a non-fatal failure naming the path and returns an empty string, so
// the calling test keeps running and its own comparison fails too.
inline std::string read_bytes(const std::filesystem::path& path) {
  Result<std::string> bytes = read_file(path);
  EXPECT_TRUE(bytes.ok()) << path << ": " << (bytes.ok() ? "" : bytes.error());
  return bytes.ok() ? *bytes : std::string();
}

// Creates any missing parent folders first; a fatal assertion here ends only this helper, not the
// test that called it.
inline void write_bytes(const std::filesystem::path& path, std::string_view bytes) {
  ASSERT_TRUE(create_dir_all(path.parent_path()).ok());
  ASSERT_TRUE(write_file_atomic(path, bytes).ok());
}

}  // namespace tovi::core

// Temporary file names: the shape made, and which names are read as a writer's.
#include "base/temp_name.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace tovi {
namespace {

// The shape the documentation promises, beside a plain name and beside a path.
TEST(TempFileName, HasTheDocumentedShape) {
  EXPECT_EQ(temp_file_name("doc.json", "0123456789ab", 42, 7), ".doc.json.tovi-tmp-0123456789ab-42-7");
  EXPECT_EQ(temp_file_name("runs/r1/state.json", "0123456789ab", 42, 7),
            "runs/r1/.state.json.tovi-tmp-0123456789ab-42-7");
  EXPECT_EQ(temp_file_name("/state.json", "0123456789ab", 1, 0), "/.state.json.tovi-tmp-0123456789ab-1-0");
}

// This process's names carry its token and process id, each with another counter value, and are
// read back as this process's.
TEST(TempFileName, ANewNameIsThisProcesssAndNeverRepeats) {
  const std::string token = temp_file_token();
  ASSERT_EQ(token.size(), 12u);
  EXPECT_EQ(temp_file_pid(), ::getpid());
  std::set<std::string> names;
  for (int i = 0; i < 100; ++i) {
    const std::string name = new_temp_file_name("doc.json");
    EXPECT_TRUE(names.insert(name).second) << name;
    const std::optional<TempFileWriter> writer = temp_file_writer(name);
    ASSERT_TRUE(writer.has_value()) << name;
    EXPECT_EQ(writer->token, token);
    EXPECT_EQ(writer->pid, ::getpid());
  }
  EXPECT_EQ(new_temp_file_name("sub/doc.json").rfind("sub/.doc.json.tovi-tmp-" + token + "-", 0), 0u);
}

TEST(TempFileWriter, ReadsOnlyNamesOfTheShape) {
  struct Case {
    std::string_view name;
    std::optional<pid_t> pid;  // the writer read, or nothing
  };
  const Case cases[] = {
      {".doc.json.tovi-tmp-0123456789ab-42-7", 42},
      {".h.tovi-tmp-0123456789ab-999999999-0", 999999999},
      {"..hidden.tovi-tmp-0123456789ab-5-1", 5},
      {".a.tovi-tmp-x.tovi-tmp-0123456789ab-3-2", 3},    // the last mark counts
      {".a.tovi-tmp-0123456789ab-3-2.tovi-tmp-x", std::nullopt},
      {"doc.json.tovi-tmp-0123456789ab-42-7", std::nullopt},  // not hidden
      {".tovi-tmp-0123456789ab-42-7", std::nullopt},          // no target's name
      {".doc.tovi-tmp-42-7", std::nullopt},                   // the older shape, without a token
      {".doc.tovi-tmp-0123456789AB-42-7", std::nullopt},
      {".doc.tovi-tmp-0123456789ag-42-7", std::nullopt},
      {".doc.tovi-tmp-123456789ab-42-7", std::nullopt},
      {".doc.tovi-tmp-0123456789ab42-7", std::nullopt},
      {".doc.tovi-tmp-0123456789ab-abc-7", std::nullopt},
      {".doc.tovi-tmp-0123456789ab--7", std::nullopt},
      {".doc.tovi-tmp-0123456789ab-42-", std::nullopt},
      {".doc.tovi-tmp-0123456789ab-42-7x", std::nullopt},
      {".doc.tovi-tmp-0123456789ab-42", std::nullopt},
      {".doc.tovi-tmp-0123456789ab-1234567890-7", std::nullopt},
      {"report.tmp-2024-12", std::nullopt},
      {".x.tmp-42-0", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<TempFileWriter> writer = temp_file_writer(c.name);
    ASSERT_EQ(writer.has_value(), c.pid.has_value());
    if (!writer) continue;
    EXPECT_EQ(writer->pid, *c.pid);
    EXPECT_EQ(writer->token, "0123456789ab");
  }
}

TEST(TempFileToken, OnlyTheAllZeroTokenIsUnknown) {
  EXPECT_FALSE(temp_file_token_known("000000000000"));
  EXPECT_TRUE(temp_file_token_known("0123456789ab"));
  EXPECT_EQ(temp_file_token().find_first_not_of("0123456789abcdef"), std::string::npos) << temp_file_token();
}

}  // namespace
}  // namespace tovi

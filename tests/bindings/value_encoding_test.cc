// The value encoding: reading errors, writers, the exported records and argument lifting.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <string>
#include <vector>

#include "bindings/exported_object.h"
#include "bindings/frame_exports.h"
#include "bindings/records.h"
#include "bindings/value_reader.h"
#include "bindings/value_writer.h"

namespace tovi::bindings {
namespace {

// Each value becomes one raw byte, so 0xFF and 0xC3 are stored exactly as given and not encoded as
// text.
std::string bytes(std::initializer_list<int> values) {
  std::string out;
  for (int v : values) out.push_back(static_cast<char>(v));
  return out;
}

// Hands `data` to the library as a fresh host buffer.
FfiBuffer host_buffer(const std::string& data) {
  // The status is filled in by the library but not checked here.
  FfiCallStatus status{kCallSuccess, kEmptyFfiBuffer};
  return ffi_tovi_py_buffer_from_bytes(
      FfiBorrowedBytes{static_cast<int32_t>(data.size()), reinterpret_cast<const uint8_t*>(data.data())}, &status);
}

template <typename Read>
std::string read_error(const std::string& data, Read read) {
  auto value = read_top_level(data, read);
  return value.ok() ? "" : value.error();
}

TEST(ValueReader, ReportsEveryReadingErrorWithItsText) {
  using Reader = std::function<size_t(ValueReader&)>;
  // Each reader returns a size only so that all of them share one function type. Only the error
  // text is checked.
  Reader optional_string = [](ValueReader& r) { return read_optional_string(r).value_or("").size(); };
  Reader strings = [](ValueReader& r) { return read_strings(r).size(); };
  Reader string = [](ValueReader& r) { return r.string().size(); };
  Reader memory_entries = [](ValueReader& r) { return read_memory_entries(r).size(); };
  Reader handles = [](ValueReader& r) { return r.sequence([](ValueReader& x) { return x.handle(); }).size(); };
  // Counts and lengths are signed 32-bit big-endian values. For example, 0,0,0,1,0,0,0,5,'a','b'
  // reads a count of 1 and then a length of 5 with only 2 bytes left, giving "(2 < 5)".
  // 0xFF,0xFF,0xFF,0xFF is -1, which is out of range. After 0x7F,0xFF,0xFF,0xFF, the strings
  // reader takes one empty string and is left with 3 bytes against the next 4-byte length, while
  // the handles reader needs 8 bytes for a handle and has only 2.
  struct Case {
    std::string data;
    Reader read;
    const char* error;
  } cases[] = {
      {"", optional_string, "not enough bytes remaining in buffer (0 < 1)"},
      {bytes({0}), optional_string, ""},
      {bytes({1, 0, 0, 0, 2, 'a', 'b'}), optional_string, ""},
      {bytes({2}), optional_string, "unexpected tag byte for Option"},
      {bytes({0, 0}), optional_string, "junk data left in buffer after lifting (count: 1)"},
      {bytes({1, 0, 0}), optional_string, "not enough bytes remaining in buffer (2 < 4)"},
      {bytes({0, 0, 0, 1, 0, 0, 0, 5, 'a', 'b'}), strings, "not enough bytes remaining in buffer (2 < 5)"},
      {bytes({0, 0, 0, 0, 9}), strings, "junk data left in buffer after lifting (count: 1)"},
      {bytes({0xFF, 0xFF, 0xFF, 0xFF}), strings, "out of range integral type conversion attempted"},
      {bytes({0x7F, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0, 0, 0, 0}), strings, "not enough bytes remaining in buffer (3 < 4)"},
      {bytes({0x7F, 0xFF, 0xFF, 0xFF, 1, 2}), handles, "not enough bytes remaining in buffer (2 < 8)"},
      {bytes({0x80, 0, 0, 0}), string, "out of range integral type conversion attempted"},
      {bytes({0, 0, 0, 1, 0xC3}), string, "incomplete utf-8 byte sequence from index 0"},
      {bytes({0, 0, 0, 3, 'a', 0xFF, 'b'}), string, "invalid utf-8 sequence of 1 bytes from index 1"},
      {bytes({0, 0, 0, 4, 'x', 0xE2, 0x82, 'y'}), string, "invalid utf-8 sequence of 2 bytes from index 1"},
      {bytes({0, 0, 0, 0}), memory_entries, ""},
      {bytes({0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}), memory_entries,
       "Invalid ToviMemoryKind enum value: 0"},
      {bytes({0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 5}), memory_entries,
       "Invalid ToviMemoryKind enum value: 5"},
      {bytes({0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF}), memory_entries,
       "Invalid ToviMemoryKind enum value: -1"},
      {"", memory_entries, "not enough bytes remaining in buffer (0 < 4)"},
  };
  // The data is printed on a failure, so that a mismatching case can be told apart from the
  // others.
  for (const auto& c : cases) EXPECT_EQ(read_error(c.data, c.read), c.error) << testing::PrintToString(c.data);
}

TEST(ValueReader, ReadsNumbersBigEndian) {
  // 0xFFFE read as i16 is -2, and 0x80 followed by seven zeros is 2^63. The float bytes 3F C0 00
  // 00 give 1.5f, and C0 04 00 00 00 00 00 00 gives -2.5.
  std::string data = bytes({0x01, 0xFF, 0x01, 0x02, 0xFF, 0xFE, 0x00, 0x00, 0x00, 0x05, 0x80, 0, 0, 0, 0, 0, 0, 0,
                            0x3F, 0xC0, 0, 0, 0xC0, 0x04, 0, 0, 0, 0, 0, 0});
  ValueReader r(data);
  EXPECT_EQ(r.u8(), 1);
  EXPECT_EQ(r.i8(), -1);
  EXPECT_EQ(r.u16(), 0x0102);
  EXPECT_EQ(r.i16(), -2);
  EXPECT_EQ(r.u32(), 5u);
  EXPECT_EQ(r.u64(), uint64_t{1} << 63);
  EXPECT_EQ(r.f32(), 1.5f);
  EXPECT_EQ(r.f64(), -2.5);
  // Finishing succeeds only when every byte has been read.
  EXPECT_TRUE(r.finish().ok());
}

TEST(ValueWriter, WritesTheLayoutOfEveryShape) {
  ValueWriter w;
  // Traced: u8 1 is 01, i32 -2 is FF FF FF FE, and u64 3 takes eight bytes. Each string is a
  // 4-byte length and then its bytes. An optional is tag 1 and its value, or tag 0 alone. A
  // sequence is a 4-byte count followed by its items.
  w.u8(1);
  w.i32(-2);
  w.u64(3);
  w.f32(1.5f);
  w.string("ab");
  w.optional(std::optional<std::string>("c"), write_string);
  w.optional(std::optional<std::string>(), write_string);
  w.sequence(std::vector<std::string>{"x", ""}, write_string);
  EXPECT_EQ(w.bytes(), bytes({1, 0xFF, 0xFF, 0xFF, 0xFE, 0, 0, 0, 0, 0, 0, 0, 3, 0x3F, 0xC0, 0, 0, 0, 0, 0, 2, 'a',
                              'b', 1, 0, 0, 0, 1, 'c', 0, 0, 0, 0, 2, 0, 0, 0, 1, 'x', 0, 0, 0, 0}));
  // A successful finish yields the same bytes that were written.
  Result<OwnedBuffer> out = w.finish();
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(out->bytes(), w.bytes());
}

TEST(ValueWriter, RefusesALengthBeyondTheSigned32BitRange) {
  ValueWriter w;
  // 2^31 is one past the largest signed 32-bit length. The writer marks itself failed, and finish
  // reports the error with the given label and the size.
  w.count(size_t{1} << 31, "string");
  EXPECT_TRUE(w.failed());
  Result<OwnedBuffer> out = w.finish();
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error(), "string too long for the encoding (2147483648)");
}

TEST(Records, ExecutionStepAndRunResultHaveTheirLayout) {
  ToviExecutionStep step{1, "a", "b", ""};
  // The step is an 8-byte index and then three strings: 8 + (4+1) + (4+1) + (4+0) = 22 bytes.
  auto step_bytes = lower(step, write_execution_step);
  ASSERT_TRUE(step_bytes.ok());
  EXPECT_EQ(step_bytes->bytes(),
            bytes({0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 1, 'a', 0, 0, 0, 1, 'b', 0, 0, 0, 0}));  // 22 bytes
  // An empty run result is a 4-byte empty content length and then a 4-byte zero step count.
  auto empty = lower(ToviRunResult{}, write_run_result);
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty->bytes(), bytes({0, 0, 0, 0, 0, 0, 0, 0}));
  // The content holds a two-byte UTF-8 character, which must survive the write and the read back.
  ToviRunResult result{"r\xC3\xA9ponse", {step, ToviExecutionStep{2, "Act", "tool", "read_file"}}};
  auto written = lower(result, write_run_result);
  ASSERT_TRUE(written.ok());
  auto back = read_top_level(written->bytes(), read_run_result);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, result);
}

TEST(Records, ToolSpecsAndMemoryEntriesRoundTrip) {
  // Empty strings in every field are also written and read back unchanged.
  std::vector<ToviToolSpec> specs{{"search", "Search the web", R"({"type":"object"})"}, {"", "", ""}};
  auto spec_bytes = lower(specs, [](ValueWriter& w, const auto& v) { w.sequence(v, write_tool_spec); });
  ASSERT_TRUE(spec_bytes.ok());
  auto specs_back = read_top_level(spec_bytes->bytes(), read_tool_specs);
  ASSERT_TRUE(specs_back.ok());
  EXPECT_EQ(*specs_back, specs);

  // The second entry has an empty content, a negative score and a zero timestamp, and it must
  // still round trip.
  std::vector<ToviMemoryEntry> entries{{"k", "likes tea", ToviMemoryKind::Preference, 0.75f, 1700000000000000000u},
                                       {"k", "", ToviMemoryKind::Recent, -1.0f, 0}};
  auto entry_bytes = lower(entries, [](ValueWriter& w, const auto& v) { w.sequence(v, write_memory_entry); });
  ASSERT_TRUE(entry_bytes.ok());
  // Skipping the 4-byte entry count, these 20 bytes are the key "k" (4+1), the content "likes tea"
  // (4+9) and the first two bytes of the kind.
  EXPECT_EQ(entry_bytes->bytes().substr(4, 20),
            bytes({0, 0, 0, 1, 'k', 0, 0, 0, 9, 'l', 'i', 'k', 'e', 's', ' ', 't', 'e', 'a', 0, 0}));
  auto entries_back = read_top_level(entry_bytes->bytes(), read_memory_entries);
  ASSERT_TRUE(entries_back.ok());
  EXPECT_EQ(*entries_back, entries);
}

TEST(LiftArg, NamesTheArgumentAndConsumesTheBuffer) {
  // Tag 1, a length of 1 and then "/" give a present string "/".
  auto ok = lift_arg("workspace_home", host_buffer(bytes({1, 0, 0, 0, 1, '/'})), read_optional_string);
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(*ok, std::optional<std::string>("/"));
  // A reading error is prefixed with the argument's name.
  auto bad = lift_arg("workspace_home", host_buffer(bytes({2})), read_optional_string);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(), "Failed to convert arg 'workspace_home':\nunexpected tag byte for Option");
  uint8_t local[1];
  // A buffer whose length exceeds its capacity is refused before any reading. That message does
  // not name the argument.
  auto broken = lift_arg("memories", FfiBuffer{0, 1, local}, read_strings);
  ASSERT_FALSE(broken.ok());
  EXPECT_EQ(broken.error(), "FfiBuffer length exceeds its capacity");
  // An empty buffer gives zero bytes, so reading the 4-byte count fails straight away.
  auto empty = lift_arg("memories", kEmptyFfiBuffer, read_strings);
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error(), "Failed to convert arg 'memories':\nnot enough bytes remaining in buffer (0 < 4)");
}

TEST(HostText, TopLevelTextIsTakenAsItIsOrMadeValidForKeeping) {
  std::string raw = bytes({'a', 0xC3, 'b', 0xFF});
  // take_text keeps the bytes exactly, even when they are not valid UTF-8.
  auto as_is = take_text(host_buffer(raw));
  ASSERT_TRUE(as_is.ok());
  EXPECT_EQ(*as_is, raw);
  // take_host_text replaces each invalid piece with U+FFFD (EF BF BD): the lone 0xC3 before 'b',
  // and the 0xFF.
  auto kept = take_host_text(host_buffer(raw));
  ASSERT_TRUE(kept.ok());
  EXPECT_EQ(*kept, "a\xEF\xBF\xBD" "b\xEF\xBF\xBD");
  auto empty = take_host_text(kEmptyFfiBuffer);
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(*empty, "");
}

// Counts its own destruction, so a test can see when the last reference to it is gone.
struct Agentish final : Exported<Agentish> {
  explicit Agentish(std::atomic<int>& destroyed) : destroyed_(destroyed) {}
  ~Agentish() override { ++destroyed_; }
  std::atomic<int>& destroyed_;
};

ObjectRef<Agentish> read_agent(ValueReader& reader) {
  // A handle is adopted only if its 8 bytes were read. Otherwise an empty reference is returned,
  // so no reference is taken for a handle that was never read.
  uint64_t handle = reader.handle();
  return reader.failed() ? ObjectRef<Agentish>() : ObjectRef<Agentish>::adopt(handle);
}

// The first handle is adopted before the second one fails to read. Dropping the partly read
// sequence then gives back that reference, which destroys the object.
TEST(LiftArg, HandlesReadBeforeAFailureGiveBackTheirReferences) {
  std::atomic<int> destroyed{0};
  uint64_t first = ObjectRef<Agentish>::create(destroyed).into_handle();
  ValueWriter w;
  // The count promises two handles, but only one full handle follows.
  w.count(2);
  w.handle(first);
  w.u32(0);  // 4 of the 8 bytes of the second handle
  auto agents = lift_arg("agents", host_buffer(w.bytes()), [](ValueReader& r) { return r.sequence(read_agent); });
  ASSERT_FALSE(agents.ok());
  EXPECT_EQ(agents.error(), "Failed to convert arg 'agents':\nnot enough bytes remaining in buffer (4 < 8)");
  EXPECT_EQ(destroyed, 1);
}

}  // namespace
}  // namespace tovi::bindings

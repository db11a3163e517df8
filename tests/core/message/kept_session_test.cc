#include "core/message/kept_session.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "base/atomic_write.h"
#include "base/debug_checks.h"
#include "base/file.h"
#include "core/message/session_file.h"
#include "json/reader.h"
#include "test_support/outside_edits.h"
#include "test_support/temp_dir.h"

namespace tovi::core {
namespace {

json::Value payload(std::string_view role, std::string_view content) {
  json::Value value = json::Value::object();
  value.set("role", std::string(role));
  value.set("content", std::string(content));
  return value;
}

std::vector<LlmMessage> model_view(const SessionHistory& history) {
  std::vector<LlmMessage> out;
  for (const SessionMessage& message : history) {
    if (std::optional<LlmMessage> converted = LlmMessage::from_payload(message.payload)) out.push_back(*converted);
  }
  return out;
}

struct Fixture {
  TempDir dir;
  std::filesystem::path file = dir.path() / "sessions" / "s.json";
  KeptSession kept;

  // One turn: load, add the payloads one save at a time, give the history back.
  SessionHistory turn(std::vector<json::Value> payloads, std::vector<std::string>* texts = nullptr) {
    Result<SessionHistory> loaded = kept.load(file);
    EXPECT_TRUE(loaded.ok()) << loaded.error();
    SessionHistory history = std::move(loaded).value();
    for (json::Value& p : payloads) {
      push_session_message(history, std::move(p));
      EXPECT_EQ(kept.model_messages(history), model_view(history));
      EXPECT_TRUE(kept.save(file, history).ok());
      if (texts) texts->push_back(*read_file(file));
      EXPECT_EQ(*read_file(file), encode_session_file(history));
    }
    SessionHistory copy = history;
    kept.keep(file, std::move(history));
    return copy;
  }

  // Shows the lent history to the model and saves it: both give what the history itself gives.
  void show_and_save(const SessionHistory& history) {
    EXPECT_EQ(kept.model_messages(history), model_view(history));
    ASSERT_TRUE(kept.save(file, history).ok());
    EXPECT_EQ(*read_file(file), encode_session_file(history));
  }

  // Gives the history back at the end of a turn; the next turn is lent it again.
  void give_back(const SessionHistory& history) {
    kept.keep(file, history);
    EXPECT_EQ(*kept.load(file), history);
  }
};

// Saves write exactly the whole history's text, turn after turn, and the model sees each message.
TEST(KeptSession, SavesWriteTheWholeHistorysText) {
  Fixture f;
  SessionHistory first = f.turn({payload("system", "Be \"brief\".\n"), payload("user", "hi")});
  SessionHistory second = f.turn({payload("user", "tab\there"), json::Value("not a message"),
                                  payload("assistant", "ünïcode")});
  ASSERT_EQ(second.size(), 5u);
  EXPECT_EQ(second[1], first[1]);
  EXPECT_EQ(*load_session_file(f.file), second);
}

// A person's edit between two turns (in place, truncated and rewritten, or removed and made again,
// at the same size and with the old modification time put back) is what the next turn reads, and
// its save keeps the edit.
TEST(KeptSession, AnEditThatPutsTheTimeBackIsSeenAndKept) {
  for (OutsideEdit edit : kOutsideEdits) {
    SCOPED_TRACE(outside_edit_name(edit));
    Fixture f;
    f.turn({payload("user", "alpha"), payload("assistant", "beta")});
    ASSERT_TRUE(edit_from_outside(f.file, "alpha", "ALPHA", edit));
    const Result<SessionHistory> edited = load_session_file(f.file);
    ASSERT_TRUE(edited.ok());
    SessionHistory next = f.turn({payload("user", "gamma")});
    ASSERT_EQ(next.size(), 3u);
    EXPECT_EQ(next[0], (*edited)[0]);
    EXPECT_EQ(next[0].payload.find("content")->as_string(), "ALPHA");
    EXPECT_EQ(*read_file(f.file), encode_session_file(next));
  }
}

// Between turns the history is taken from what was kept while the file is the one last written;
// any change that shows in the file's identity makes the next load read the file.
TEST(KeptSession, KeptHistoryServesOnlyTheFileItWrote) {
  struct Case {
    const char* name;
    std::function<void(const std::filesystem::path&)> change;
    size_t expected_size;  // of the history the next load gives
  };
  const std::vector<Case> cases = {
      {"replaced by another write",
       [](const std::filesystem::path& file) {
         SessionHistory other;
         push_session_message(other, payload("user", "from elsewhere"));
         ASSERT_TRUE(write_session_file(file, other).ok());
       },
       1},
      {"grown in place", [](const std::filesystem::path& file) { ASSERT_TRUE(append_from_outside(file, " ")); }, 2},
      {"edited in place to the same size, later",
       [](const std::filesystem::path& file) {
         std::string text = *read_file(file);
         text[text.rfind("ta\"")] = 'T';
         int fd = ::open(file.c_str(), O_WRONLY | O_CLOEXEC);
         ASSERT_GE(fd, 0);
         ASSERT_EQ(::pwrite(fd, text.data(), text.size(), 0), static_cast<ssize_t>(text.size()));
         struct stat now {};
         ASSERT_EQ(::fstat(fd, &now), 0);
         struct timespec times[2] = {now.st_atim, now.st_mtim};
         times[1].tv_sec += 1;
         ASSERT_EQ(::futimens(fd, times), 0);
         ::close(fd);
       },
       2},
      {"removed", [](const std::filesystem::path& file) { std::filesystem::remove(file); }, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture g;
    g.turn({payload("user", "alpha"), payload("assistant", "beta")});
    c.change(g.file);
    Result<std::string> text = read_file(g.file);
    Result<SessionHistory> from_file = load_session_file(g.file);
    Result<SessionHistory> loaded = g.kept.load(g.file);
    ASSERT_EQ(loaded.ok(), from_file.ok());
    if (!loaded.ok()) {
      EXPECT_EQ(loaded.error(), from_file.error());
      continue;
    }
    EXPECT_EQ(*loaded, *from_file);
    EXPECT_EQ(loaded->size(), c.expected_size);
    // The next save writes the whole history again, not the former file's text.
    SessionHistory history = std::move(loaded).value();
    push_session_message(history, payload("user", "next"));
    ASSERT_TRUE(g.kept.save(g.file, history).ok());
    EXPECT_EQ(*read_file(g.file), encode_session_file(history));
  }
}

// Whatever a turn did not hand back, or handed back unlike the file, is not served again.
TEST(KeptSession, NothingIsServedThatTheFileMayNotHold) {
  struct Case {
    const char* name;
    std::function<void(Fixture&)> between;
  };
  const std::vector<Case> cases = {
      {"a turn that never gave the history back",
       [](Fixture& f) {
         Result<SessionHistory> lent = f.kept.load(f.file);
         ASSERT_TRUE(lent.ok());
       }},
      {"a message added after the last save",
       [](Fixture& f) {
         SessionHistory history = *f.kept.load(f.file);
         push_session_message(history, payload("user", "unsaved"));
         f.kept.keep(f.file, std::move(history));
       }},
      {"a save that failed",
       [](Fixture& f) {
         SessionHistory history = *f.kept.load(f.file);
         push_session_message(history, payload("user", "unsaved"));
         std::filesystem::rename(f.file.parent_path(), f.dir.path() / "moved");
         ASSERT_TRUE(write_file_atomic(f.file.parent_path(), "a file in the folder's place").ok());
         EXPECT_FALSE(f.kept.save(f.file, history).ok());
         std::filesystem::remove(f.file.parent_path());
         std::filesystem::rename(f.dir.path() / "moved", f.file.parent_path());
         f.kept.keep(f.file, std::move(history));
       }},
      {"another session's turn",
       [](Fixture& f) {
         const std::filesystem::path other = f.dir.path() / "sessions" / "other.json";
         SessionHistory history = *f.kept.load(other);
         push_session_message(history, payload("user", "other"));
         ASSERT_TRUE(f.kept.save(other, history).ok());
         f.kept.keep(other, std::move(history));
       }},
      {"a save of a history no turn borrowed",
       [](Fixture& f) {
         SessionHistory history;
         push_session_message(history, payload("user", "alpha"));
         ASSERT_TRUE(f.kept.save(f.file, history).ok());
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.turn({payload("user", "alpha")});
    c.between(f);
    Result<SessionHistory> loaded = f.kept.load(f.file);
    ASSERT_TRUE(loaded.ok()) << loaded.error();
    EXPECT_EQ(*loaded, *load_session_file(f.file));
  }
}

// A loop that replaces the lent history has it written and shown to the model anew.
TEST(KeptSession, RewrittenHistoryIsWrittenAnew) {
  Fixture f;
  f.turn({payload("user", "one"), payload("assistant", "two")});
  SessionHistory history = *f.kept.load(f.file);
  EXPECT_EQ(f.kept.model_messages(history), model_view(history));
  SessionHistory replaced;
  push_session_message(replaced, payload("user", "uno"));
  push_session_message(replaced, payload("assistant", "dos"));
  push_session_message(replaced, payload("user", "tres"));
  history = std::move(replaced);
  f.kept.rewritten();
  f.show_and_save(history);
  f.give_back(history);
}

// A loop that swaps or edits the lent history without calling rewritten() still gets a file and a
// model view of exactly the history it has: what was written and shown before is not trusted when
// the history no longer holds the message that was last among them.
TEST(KeptSession, AHistoryChangedWithoutNoticeIsWrittenAndShownAnew) {
  auto fresh = [](std::vector<const char*> contents) {
    SessionHistory history;
    for (const char* content : contents) push_session_message(history, payload("user", content));
    return history;
  };
  struct Case {
    const char* name;
    std::function<void(SessionHistory&)> change;
  };
  const std::vector<Case> cases = {
      {"swapped for a longer history", [&](SessionHistory& h) { h = fresh({"a", "b", "c", "d", "e"}); }},
      {"swapped for one as long", [&](SessionHistory& h) { h = fresh({"a", "b", "c"}); }},
      {"swapped for a shorter one", [&](SessionHistory& h) { h = fresh({"a"}); }},
      {"last message replaced",
       [](SessionHistory& h) {
         h.pop_back();
         push_session_message(h, payload("assistant", "instead"));
       }},
      {"a message taken out, one added",
       [](SessionHistory& h) {
         h.erase(h.begin() + 1);
         push_session_message(h, payload("assistant", "added"));
       }},
      {"a message put in", [&](SessionHistory& h) { h.insert(h.begin() + 1, fresh({"put in"})[0]); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.turn({payload("system", "Be brief."), payload("user", "one")});
    SessionHistory history = *f.kept.load(f.file);
    push_session_message(history, payload("assistant", "two"));
    f.show_and_save(history);
    c.change(history);
    f.show_and_save(history);
    push_session_message(history, payload("assistant", "last"));
    f.show_and_save(history);
    f.give_back(history);
  }
}

// A message changed in place (its id kept) needs rewritten(); builds with the debug checks catch a
// turn that does not call it.
TEST(KeptSessionDeathTest, DebugChecksCatchAMessageChangedInPlace) {
  if constexpr (!kDebugChecks) GTEST_SKIP() << "a build without the debug checks";
  Fixture f;
  f.turn({payload("user", "one"), payload("assistant", "two")});
  SessionHistory history = *f.kept.load(f.file);
  history[0].payload = payload("user", "changed");
  push_session_message(history, payload("user", "three"));
  EXPECT_DEATH((void)f.kept.save(f.file, history), "changed in place");
  EXPECT_DEATH((void)f.kept.model_messages(history), "changed in place");
  f.kept.rewritten();
  f.show_and_save(history);
}

// Load errors are those of load_session_file, and leave nothing kept.
TEST(KeptSession, LoadErrorsAreTheFileReadersOwn) {
  Fixture f;
  f.turn({payload("user", "one")});
  ASSERT_TRUE(write_file_atomic(f.file, "[1]").ok());
  Result<SessionHistory> loaded = f.kept.load(f.file);
  ASSERT_FALSE(loaded.ok());
  EXPECT_EQ(loaded.error(), load_session_file(f.file).error());
  std::filesystem::remove(f.file);
  std::filesystem::create_directories(f.file);
  loaded = f.kept.load(f.file);
  ASSERT_FALSE(loaded.ok());
  EXPECT_EQ(loaded.error(), load_session_file(f.file).error());
}

}  // namespace
}  // namespace tovi::core

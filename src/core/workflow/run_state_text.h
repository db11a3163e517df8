// The text of a run's state.json, written again and again as the run goes on.
// (examples compiled in tests/core/workflow/header_examples_test.cc)
//
//   RunStateText text;
//   text.write(state, buffer);   // the bytes of state.to_json_pretty(), into the kept buffer
//   state.updated_at += 1;       // the run moves on
//   text.write(state, buffer);   // again: only the node states and values that changed are written
//
// A run state grows with the run: every finished node keeps its state and its output in the
// context. The writer keeps the text of each node state and each context value (as the member it
// is in the document) and of the input, with a copy of what it was written from, and writes again
// only the pieces whose record changed (compared exactly: a float's sign and bits count). Everything
// else of the document is written each time, field by field from the run state's record table (and
// the context's), so a field added to a table is written here as well. The bytes are always those
// of the record writers for the whole state. Neighbouring member texts are kept joined in chunks
// (KeptMembers), so `gather` gives the document as a few dozen pieces for a file write without
// joining the whole text again.
//
// A caller that changes the state through a RunStateEditor (the run driver) says what it changes
// instead: once an editor follows the writer, only the node states and context values the editor
// marked since the last write (and new ones) are compared and written again; the others are taken
// as they were. Marks come from the editor alone. Pieces are kept for one run at a time: a state of
// another run (by run_id) starts them afresh.
//
// Checking compares every text a write gives with a fresh write of the whole state and stops the
// process at the first difference (a change that was not marked would otherwise go to the file).
// It is on in every build with debug checks (base/debug_checks.h), so every save of every drive of
// the Debug and sanitizer test runs is checked; other builds leave it out unless a test turns it on.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/workflow/kept_members.h"
#include "core/workflow/workflow_run_state.h"
#include "json/value.h"
#include "json/writer.h"

namespace tovi::core {

class RunStateText {
 public:
  // Writes the pretty state text into `out`, replacing its content (its capacity is kept).
  void write(const WorkflowRunState& state, std::string& out);

  // The same text as pieces to be written one after the other, not joined: they point into the
  // writer's kept texts and stay valid until its next write or gather.
  const std::vector<std::string_view>& gather(const WorkflowRunState& state);

  // The first difference between the text of the last write or gather and a fresh write of
  // `state`, as a message naming the byte and the texts there; none when they are the same bytes.
  std::optional<std::string> difference(const WorkflowRunState& state) const;

  // Turns checking on in builds without debug checks (where it is always on), for tests.
  static void set_checking_for_testing(bool on);

 private:
  // From now on every node state and context value changed between writes is marked.
  friend class RunStateEditor;
  void follow_changes() { following_ = true; }
  void mark_node(std::string_view node_id);
  void mark_value(std::string_view key);

  template <typename Record>
  struct Piece {
    Record record;
    std::string text;
  };

  template <typename Record>
  void place_kept_members(json::Writer& writer, KeptMembers<Record>& kept, int level);
  // Ends the frame's current piece at `end`: it takes the next place among the pieces.
  void end_frame_piece(size_t end);

  KeptMembers<NodeRunState> node_states_;
  KeptMembers<json::Value> values_;
  std::optional<Piece<json::Value>> input_;
  std::string run_id_;  // the run the pieces are of
  bool following_ = false;
  std::set<std::string, std::less<>> marked_nodes_;
  std::set<std::string, std::less<>> marked_values_;
  std::string frame_;                                    // the text around the kept pieces
  std::vector<std::pair<size_t, size_t>> frame_ends_;    // a frame piece's place and end in the frame
  std::vector<std::string_view> pieces_;
};

// Whether two values are the same JSON text: same kinds, numbers of the same kind with the same
// bits, the same strings, elements and members.
bool identical(const json::Value& a, const json::Value& b);

}  // namespace tovi::core

#include "core/workflow/run_state_text.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <utility>
#include <vector>

#include "base/debug_checks.h"
#include "core/workflow/workflow_tables.h"
#include "json/writer.h"

namespace tovi::core {
namespace {

// Nesting levels in state.json: the input is a member of the document; the context values are
// members of an object two levels in ("context", "values"), the node states of one a level in.
constexpr int kInputLevel = 1;
constexpr int kValuesLevel = 2;
constexpr int kNodeStatesLevel = 1;

// Opens the text of one member of an object at `level`, as the writer places it after an earlier
// member: the comma, the line break and indentation, the quoted key and ": ". The first member of
// its object goes without the comma.
void start_member(std::string& text, std::string_view key, int level) {
  text.push_back(',');
  text.push_back('\n');
  text.append(static_cast<size_t>(level + 1) * 2, ' ');
  json::append_quoted(text, key);
  text.append(": ");
}

bool identical_node_states(const NodeRunState& a, const NodeRunState& b) {
  if (!(a == b)) return false;
  // Equal outputs may still differ in text (0.0 and -0.0).
  return !a.output || identical(*a.output, *b.output);
}

void write_value_member(std::string& text, std::string_view key, const json::Value& value) {
  start_member(text, key, kValuesLevel);
  json::append_pretty(text, value, kValuesLevel + 1);
}

void write_node_state_member(std::string& text, std::string_view key, const NodeRunState& node_state) {
  start_member(text, key, kNodeStatesLevel);
  json::Writer writer(text, json::Style::Pretty, kNodeStatesLevel + 1);
  node_run_state_table().write(writer, node_state);
}

// Turned on by tests in builds without debug checks.
std::atomic<bool> checking_for_testing{false};

bool checking() { return kDebugChecks || checking_for_testing.load(std::memory_order_relaxed); }

// Whether the kept piece must be compared with its record: always, unless the caller follows its
// changes and did not mark this one.
template <typename Same, typename Record>
bool changed(bool following, const std::set<std::string, std::less<>>& marked, const std::string& key,
             const Record& kept, const Record& record, Same same) {
  return (!following || marked.contains(key)) && !same(kept, record);
}

// Brings the kept members in line with the records of `source` (both in key order): members of
// records that are gone are dropped, new and changed records are written again.
template <typename Source, typename Record, typename Same, typename Write>
void refresh(const Source& source, KeptMembers<Record>& kept, bool following,
             const std::set<std::string, std::less<>>& marked, Same same, Write write) {
  using Member = typename KeptMembers<Record>::Member;
  std::vector<std::unique_ptr<Member>> old = kept.take_all();
  std::vector<std::unique_ptr<Member>> members;
  members.reserve(source.size());
  auto piece = old.begin();
  for (const auto& [key, record] : source) {
    while (piece != old.end() && (*piece)->key < key) ++piece;
    if (piece == old.end() || (*piece)->key != key) {
      members.push_back(std::make_unique<Member>(Member{key, record, {}}));
      write(members.back()->text, key, record);
      continue;
    }
    Member& member = **piece;
    if (changed(following, marked, key, member.record, record, same)) {
      member.record = record;
      member.text.clear();
      write(member.text, key, record);
    }
    members.push_back(std::move(*piece));
    ++piece;
  }
  kept.assign(std::move(members));
}

// Brings the kept members in line with the records of `source` by the marked keys alone: the
// caller follows its changes, so every other member is as it was. False when the kept members then
// do not match the records one for one (a change that was not marked): the caller refreshes them all.
template <typename Source, typename Record, typename Same, typename Write>
bool refresh_marked(const Source& source, KeptMembers<Record>& kept, const std::set<std::string, std::less<>>& marked,
                    Same same, Write write) {
  for (const std::string& key : marked) {
    auto record = source.find(key);
    typename KeptMembers<Record>::Place place = kept.locate(key);
    if (record == source.end()) {
      if (place.found) kept.erase(place);
    } else if (!place.found) {
      write(kept.insert(place, key, record->second).text, key, record->second);
    } else if (auto& member = kept.at(place); !same(member.record, record->second)) {
      member.record = record->second;
      member.text.clear();
      write(member.text, key, record->second);
      kept.rewritten(place);
    }
  }
  return kept.size() == source.size();
}

// Brings the kept members in line with the records of `source`: by the marks when the caller
// follows its changes, else (or when the marks do not account for every member) by comparing
// them all.
template <typename Source, typename Record, typename Same, typename Write>
void bring_in_line(const Source& source, KeptMembers<Record>& kept, bool following,
                   const std::set<std::string, std::less<>>& marked, Same same, Write write) {
  if (following && refresh_marked(source, kept, marked, same, write)) return;
  refresh(source, kept, following, marked, same, write);
}

// A short stretch of `text` around `at`, for a message.
std::string_view around(std::string_view text, size_t at) {
  const size_t start = at < 40 ? 0 : at - 40;
  return text.substr(start, 80);
}

}  // namespace

// The value of the member just keyed: an object at `level` made of the kept members' texts, which
// stay where they are (the frame holds the text around them).
template <typename Record>
void RunStateText::place_kept_members(json::Writer& writer, KeptMembers<Record>& kept, int level) {
  writer.raw_value("");  // places the value; its text is gathered below
  std::string& out = writer.out();
  if (kept.empty()) {
    out.append("{}");
    return;
  }
  out.push_back('{');
  end_frame_piece(out.size());
  kept.gather(pieces_);
  out.push_back('\n');
  out.append(static_cast<size_t>(level) * 2, ' ');
  out.push_back('}');
}

void RunStateText::end_frame_piece(size_t end) {
  frame_ends_.push_back({pieces_.size(), end});
  pieces_.emplace_back();
}

bool identical(const json::Value& a, const json::Value& b) {
  if (a.is_f64() && b.is_f64()) return std::bit_cast<uint64_t>(a.as_f64()) == std::bit_cast<uint64_t>(b.as_f64());
  if (a.is_array() && b.is_array()) {
    const json::Array& x = a.as_array();
    const json::Array& y = b.as_array();
    if (x.size() != y.size()) return false;
    for (size_t i = 0; i < x.size(); ++i) {
      if (!identical(x[i], y[i])) return false;
    }
    return true;
  }
  if (a.is_object() && b.is_object()) {
    const json::Object& x = a.as_object();
    const json::Object& y = b.as_object();
    if (x.size() != y.size()) return false;
    for (auto i = x.begin(), j = y.begin(); i != x.end(); ++i, ++j) {
      if (i->first != j->first || !identical(i->second, j->second)) return false;
    }
    return true;
  }
  return a == b;
}

void RunStateText::mark_node(std::string_view node_id) {
  if (following_ && !marked_nodes_.contains(node_id)) marked_nodes_.emplace(node_id);
}

void RunStateText::mark_value(std::string_view key) {
  if (following_ && !marked_values_.contains(key)) marked_values_.emplace(key);
}

void RunStateText::set_checking_for_testing(bool on) { checking_for_testing.store(on, std::memory_order_relaxed); }

std::optional<std::string> RunStateText::difference(const WorkflowRunState& state) const {
  std::string kept;
  for (std::string_view piece : pieces_) kept.append(piece);
  const std::string fresh = state.to_json_pretty();
  if (kept == fresh) return std::nullopt;
  const size_t at = static_cast<size_t>(std::mismatch(kept.begin(), kept.end(), fresh.begin(), fresh.end()).first -
                                        kept.begin());
  std::string message = "the kept text of state.json differs from a fresh write of run '" + state.run_id +
                        "' at byte " + std::to_string(at) + " (a change to the run state that was not marked):";
  message.append("\n  kept:  ");
  json::append_quoted(message, around(kept, at));
  message.append("\n  fresh: ");
  json::append_quoted(message, around(fresh, at));
  return message;
}

void RunStateText::write(const WorkflowRunState& state, std::string& out) {
  const std::vector<std::string_view>& pieces = gather(state);
  size_t size = 0;
  for (std::string_view piece : pieces) size += piece.size();
  out.clear();
  out.reserve(size);
  for (std::string_view piece : pieces) out.append(piece);
}

const std::vector<std::string_view>& RunStateText::gather(const WorkflowRunState& state) {
  if (state.run_id != run_id_) {
    // Pieces and marks are of one run: another run starts from nothing.
    node_states_.clear();
    values_.clear();
    input_.reset();
    run_id_ = state.run_id;
  }
  bring_in_line(state.context.values, values_, following_, marked_values_, identical, write_value_member);
  bring_in_line(state.node_states, node_states_, following_, marked_nodes_, identical_node_states,
                write_node_state_member);
  marked_values_.clear();
  marked_nodes_.clear();
  if (!input_ || !identical(input_->record, state.input)) {
    input_ = Piece<json::Value>{state.input, {}};
    json::append_pretty(input_->text, state.input, kInputLevel);
  }

  // The members as the run state's record table writes them, in its order; the frame is the text
  // between the kept member texts (the input, the context values, the node states), and the pieces
  // point into both.
  pieces_.clear();
  frame_ends_.clear();
  std::string& out = frame_;
  out.clear();
  json::Writer writer(out, json::Style::Pretty);
  workflow_run_state_table().write(writer, state, [&](std::string_view key) {
    if (key == "input") {
      writer.raw_value(input_->text);
    } else if (key == "context") {
      workflow_context_table().write(writer, state.context, [&](std::string_view member) {
        if (member != "values") return false;
        place_kept_members(writer, values_, kValuesLevel);
        return true;
      });
    } else if (key == "node_states") {
      place_kept_members(writer, node_states_, kNodeStatesLevel);
    } else {
      return false;
    }
    return true;
  });
  end_frame_piece(out.size());
  // Only now that the frame is whole do its pieces point into it.
  size_t start = 0;
  for (const auto& [index, end] : frame_ends_) {
    pieces_[index] = std::string_view(frame_).substr(start, end - start);
    start = end;
  }
  if (checking()) {
    if (std::optional<std::string> wrong = difference(state)) {
      std::fprintf(stderr, "tovi: %s\n", wrong->c_str());
      std::abort();
    }
  }
  return pieces_;
}

}  // namespace tovi::core

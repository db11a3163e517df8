// The kept member texts of one object in state.json, in key order, held in chunks of neighbouring
// members whose joined text is kept as well: a save takes one piece per chunk, and joins again
// only the chunks in which a member came, went or was written again.
// (examples compiled in tests/core/workflow/header_examples_test.cc)
//
//   KeptMembers<json::Value> kept;
//   KeptMembers<json::Value>::Place place = kept.locate("answer");
//   if (!place.found) kept.insert(place, "answer", value).text = ",\n    \"answer\": 42";
//   kept.gather(pieces);  // the object's members' text, in pieces
//
// Each member's text starts with the comma that separates it from the member before it; the first
// member's comma is left out of the pieces.
#pragma once

#include <algorithm>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tovi::core {

template <typename Record>
class KeptMembers {
 public:
  struct Member {
    std::string key;
    Record record;
    std::string text;
  };

  // Where a key is, or where it would go: the chunk and the place in it.
  struct Place {
    size_t chunk = 0;
    size_t index = 0;
    bool found = false;
  };

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

  Place locate(std::string_view key) const {
    if (chunks_.empty()) return {};
    auto chunk = std::partition_point(chunks_.begin(), chunks_.end(),
                                      [&](const Chunk& c) { return c.members.back()->key < key; });
    if (chunk == chunks_.end()) --chunk;  // after every key: at the end of the last chunk
    const auto& members = chunk->members;
    auto member = std::partition_point(members.begin(), members.end(),
                                       [&](const std::unique_ptr<Member>& m) { return m->key < key; });
    return {static_cast<size_t>(chunk - chunks_.begin()), static_cast<size_t>(member - members.begin()),
            member != members.end() && (*member)->key == key};
  }

  Member& at(const Place& place) { return *chunks_[place.chunk].members[place.index]; }

  // Says that the text of the member at `place` was written again.
  void rewritten(const Place& place) { chunks_[place.chunk].stale = true; }

  // Adds a member where `locate` placed its key (not found); its text is the caller's to write.
  Member& insert(const Place& place, std::string key, const Record& record) {
    if (chunks_.empty()) chunks_.emplace_back();
    Chunk& chunk = chunks_[place.chunk];
    auto member = chunk.members.insert(chunk.members.begin() + static_cast<std::ptrdiff_t>(place.index),
                                       std::make_unique<Member>(Member{std::move(key), record, {}}));
    Member& added = **member;
    chunk.stale = true;
    ++size_;
    if (chunk.members.size() > 2 * kChunkSize) {
      Chunk back;
      back.members.assign(std::make_move_iterator(chunk.members.begin() + kChunkSize),
                          std::make_move_iterator(chunk.members.end()));
      chunk.members.resize(kChunkSize);
      chunks_.insert(chunks_.begin() + static_cast<std::ptrdiff_t>(place.chunk) + 1, std::move(back));
    }
    return added;
  }

  void erase(const Place& place) {
    Chunk& chunk = chunks_[place.chunk];
    chunk.members.erase(chunk.members.begin() + static_cast<std::ptrdiff_t>(place.index));
    chunk.stale = true;
    --size_;
    if (chunk.members.empty()) chunks_.erase(chunks_.begin() + static_cast<std::ptrdiff_t>(place.chunk));
  }

  // Every member in key order; the object is left empty.
  std::vector<std::unique_ptr<Member>> take_all() {
    std::vector<std::unique_ptr<Member>> members;
    members.reserve(size_);
    for (Chunk& chunk : chunks_) {
      for (std::unique_ptr<Member>& member : chunk.members) members.push_back(std::move(member));
    }
    chunks_.clear();
    size_ = 0;
    return members;
  }

  // Holds `members` (in key order) in place of what it held.
  void assign(std::vector<std::unique_ptr<Member>> members) {
    chunks_.clear();
    size_ = members.size();
    for (size_t start = 0; start < members.size(); start += kChunkSize) {
      Chunk& chunk = chunks_.emplace_back();
      const size_t end = std::min(members.size(), start + kChunkSize);
      chunk.members.assign(std::make_move_iterator(members.begin() + static_cast<std::ptrdiff_t>(start)),
                           std::make_move_iterator(members.begin() + static_cast<std::ptrdiff_t>(end)));
    }
  }

  void clear() {
    chunks_.clear();
    size_ = 0;
  }

  // Appends the members' text, one piece per chunk, joining again the chunks that changed.
  void gather(std::vector<std::string_view>& pieces) {
    for (Chunk& chunk : chunks_) {
      if (chunk.stale) {
        size_t size = 0;
        for (const std::unique_ptr<Member>& member : chunk.members) size += member->text.size();
        chunk.joined.clear();
        chunk.joined.reserve(size);
        for (const std::unique_ptr<Member>& member : chunk.members) chunk.joined.append(member->text);
        chunk.stale = false;
      }
      std::string_view piece(chunk.joined);
      pieces.push_back(&chunk == &chunks_.front() ? piece.substr(1) : piece);
    }
  }

 private:
  // Chunks hold from one to twice this many members (a full one is split in two).
  static constexpr size_t kChunkSize = 32;

  struct Chunk {
    std::vector<std::unique_ptr<Member>> members;
    std::string joined;
    bool stale = true;
  };

  std::vector<Chunk> chunks_;
  size_t size_ = 0;
};

}  // namespace tovi::core

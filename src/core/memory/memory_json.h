// The JSON forms of the memory stores' records, read and written through the JSON module's
// record tables: one window message (a compact line), the structured facts map and the summary
// state (pretty whole documents). Readers return the JSON reader's message text
// ("missing field `timestamp_ns` at line 1 column 54"); the stores add their own prefixes.
// Writing these records cannot fail: they hold only texts and integers.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"
#include "core/memory/sliding_window_memory.h"
#include "core/memory/structured_memory.h"
#include "core/memory/summary_memory.h"

namespace tovi::core {

// One line of a window file, surrounding whitespace (a carriage return included) allowed; an
// object {"role","content","timestamp_ns"} or an array of the three values in that order.
Result<StoredMessage> parse_stored_message(std::string_view line);
// The compact object, keys in field order, without a line feed.
std::string stored_message_to_json(const StoredMessage& message);

// An object mapping item keys to items (objects or four-value arrays); a later member of the
// same name replaces an earlier one.
Result<StructuredItems> parse_structured_items(std::string_view text);
// The pretty object, members in the map's order, each item's keys in field order.
std::string structured_items_to_pretty_json(const StructuredItems& items);

// One summary state (an object or a three-value array; its exchanges likewise).
Result<SummaryState> parse_summary_state(std::string_view text);
// The pretty object {"summary","pending","updated_at_ns"}.
std::string summary_state_to_pretty_json(const SummaryState& state);

}  // namespace tovi::core

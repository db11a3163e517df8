/*
 * Binds the memory records to the JSON module. Each record gets a field table built on first use
 * and held in a function-local static wrapped in NoDestructor. The public read and write functions
 * are thin calls that pass a line or a whole document through those tables. The summary state
 * nests a list of exchanges, and the structured items are a map of item records, so those outer
 * tables are built from the inner tables' codecs.
 */
#include "core/memory/memory_json.h"

#include "base/no_destructor.h"
#include "json/record.h"

namespace tovi::core {
namespace {

const json::RecordTable<StoredMessage>& stored_message_table() {
  // Every field is required, so a line lacking timestamp_ns fails to parse instead of defaulting
  // to zero.
  static const NoDestructor table(json::RecordTable<StoredMessage>(
      "StoredMessage",
      {json::required("role", &StoredMessage::role), json::required("content", &StoredMessage::content),
       json::required("timestamp_ns", &StoredMessage::timestamp_ns)}));
  return *table;
}

const json::EnumTable<StructuredItemKind>& structured_item_kind_table() {
  static const NoDestructor table(json::EnumTable<StructuredItemKind>("StructuredItemKind", {"Entity", "Preference"}));
  return *table;
}

const json::RecordTable<StructuredItem>& structured_item_table() {
  static const NoDestructor table(json::RecordTable<StructuredItem>(
      "StructuredItem",
      {json::required("key", &StructuredItem::key), json::required("content", &StructuredItem::content),
       json::required("kind", &StructuredItem::kind, structured_item_kind_table()),
       json::required("timestamp_ns", &StructuredItem::timestamp_ns)}));
  return *table;
}

const json::Codec<StructuredItems>& structured_items_codec() {
  // The map codec wraps the item table's codec, so the first call here also builds
  // structured_item_table() before this static.
  static const NoDestructor codec(json::Codec<StructuredItems>(json::map_of(structured_item_table().codec())));
  return *codec;
}

const json::RecordTable<Exchange>& exchange_table() {
  static const NoDestructor table(json::RecordTable<Exchange>(
      "Exchange", {json::required("user", &Exchange::user), json::required("assistant", &Exchange::assistant),
                   json::required("timestamp_ns", &Exchange::timestamp_ns)}));
  return *table;
}

const json::RecordTable<SummaryState>& summary_state_table() {
  static const NoDestructor table(json::RecordTable<SummaryState>(
      "SummaryState", {json::required("summary", &SummaryState::summary),
                       json::required("pending", &SummaryState::pending, json::list_of(exchange_table().codec())),
                       json::required("updated_at_ns", &SummaryState::updated_at_ns)}));
  return *table;
}

}  // namespace

Result<StoredMessage> parse_stored_message(std::string_view line) {
  return json::read_record_text(line, stored_message_table());
}

std::string stored_message_to_json(const StoredMessage& message) {
  return json::write_record_compact(message, stored_message_table());
}

Result<StructuredItems> parse_structured_items(std::string_view text) {
  return json::read_text(text, structured_items_codec());
}

// Structured items are a map, not a record, so they go through write_with and the codec rather
// than a record writer.
std::string structured_items_to_pretty_json(const StructuredItems& items) {
  return json::write_with(items, structured_items_codec(), json::Style::Pretty);
}

Result<SummaryState> parse_summary_state(std::string_view text) {
  return json::read_record_text(text, summary_state_table());
}

std::string summary_state_to_pretty_json(const SummaryState& state) {
  return json::write_record_pretty(state, summary_state_table());
}

}  // namespace tovi::core

/*
 * Turns the core's messages and tool specs into the JSON texts the host's complete takes, and
 * reads its reply back into an LlmResponse. CallbackLlm writes the conversation through an
 * LlmMessagesText kept between calls, so a conversation that only grew is extended rather than
 * rewritten. The tools text is written fresh on every call. Reply reading tries the strict record
 * first and falls back to lenient reading; stream returns an already-ended stream and never
 * reaches the host.
 */
#include "bindings/callback_llm.h"

#include <algorithm>
#include <span>

#include "base/no_destructor.h"
#include "json/reader.h"
#include "json/record.h"
#include "json/writer.h"

namespace tovi::bindings {
namespace {

using core::LlmResponse;
using core::LlmUsage;

// Built once, on first use, as a function-local static; every later call returns the same table.
const json::RecordTable<LlmUsage>& llm_usage_table() {
  static const NoDestructor table(json::RecordTable<LlmUsage>(
      "LlmUsage", {
                      json::optional("prompt_tokens", &LlmUsage::prompt_tokens),
                      json::optional("completion_tokens", &LlmUsage::completion_tokens),
                      json::optional("total_tokens", &LlmUsage::total_tokens),
                  }));
  return *table;
}

// content, tool_calls and model are required, so a reply lacking any of them fails strict reading
// and goes to the lenient path.
const json::RecordTable<LlmResponse>& llm_response_table() {
  static const NoDestructor table(json::RecordTable<LlmResponse>(
      "LlmResponse", {
                         json::required("content", &LlmResponse::content),
                         json::optional("usage", &LlmResponse::usage, llm_usage_table()),
                         json::required("tool_calls", &LlmResponse::tool_calls),
                         json::required("model", &LlmResponse::model),
                         json::optional("finish_reason", &LlmResponse::finish_reason),
                     }));
  return *table;
}

LlmResponse lenient_reply(std::string_view model) {
  LlmResponse response;
  response.model = std::string(model);
  response.finish_reason = "stop";
  return response;
}

// Appends each message as an element of the conversation's array, after a comma when `out` holds
// earlier elements.
void append_llm_messages(std::string& out, std::span<const core::LlmMessage> messages, bool after_others) {
  json::Writer w(out);
  for (const core::LlmMessage& message : messages) {
    // The flag carries over from the caller: with after_others true, even the first message gets a
    // comma, because out already holds earlier elements.
    if (after_others) out.push_back(',');
    after_others = true;
    w.begin_object();
    w.key("role");
    w.string(core::role_name(message.role));
    w.key("content");
    w.string(message.content);
    if (message.tool_call_id) {
      w.key("tool_call_id");
      w.string(*message.tool_call_id);
    }
    w.end_object();
  }
}

}  // namespace

std::string write_llm_messages_json(const std::vector<core::LlmMessage>& messages) {
  std::string out = "[";
  append_llm_messages(out, messages, false);
  out.push_back(']');
  return out;
}

std::string_view LlmMessagesText::text(const std::vector<core::LlmMessage>& messages) {
  // The conversation grew if it is at least as long as the kept messages and begins with them. For
  // example, with 3 kept and 5 given whose first 3 are equal, only the last 2 are written.
  const bool grew =
      messages.size() >= messages_.size() && std::equal(messages_.begin(), messages_.end(), messages.begin());
  if (!grew) {
    messages_.clear();
    text_.clear();
  }
  // An empty text means nothing is kept (first call or reset), so the array is opened anew.
  if (text_.empty()) text_.push_back('[');
  else text_.pop_back();  // the last call's closing bracket
  const size_t known = messages_.size();
  // known > 0 asks for a leading comma, since text_ then already holds the kept messages'
  // elements; with nothing new the text stays as before.
  append_llm_messages(text_, std::span(messages).subspan(known), known > 0);
  messages_.insert(messages_.end(), messages.begin() + static_cast<std::ptrdiff_t>(known), messages.end());
  // The closing bracket stays until the next call, which takes it off again.
  text_.push_back(']');
  return text_;
}

std::string write_llm_tools_json(const std::vector<core::LlmToolSpec>& tools) {
  std::string out;
  json::Writer w(out);
  w.begin_array();
  for (const core::LlmToolSpec& tool : tools) {
    w.begin_object();
    w.key("name");
    w.string(tool.name);
    w.key("description");
    if (tool.description) w.string(*tool.description);
    else w.null();
    w.end_object();
  }
  w.end_array();
  return out;
}

LlmResponse read_llm_reply(std::string_view reply, std::string_view model) {
  // A reply that reads as a full response record is taken unchanged, its own model included.
  if (Result<LlmResponse> strict = json::read_record_text(reply, llm_response_table())) return std::move(strict).value();
  LlmResponse response = lenient_reply(model);
  Result<json::Value> value = json::parse(reply);
  // Text that is not JSON becomes the answer verbatim; for example, the reply hello gives the
  // content "hello".
  if (!value) {
    response.content = std::string(reply);
    return response;
  }
  // Valid JSON that is not an object, such as a bare number or array, gives an empty answer.
  if (!value->is_object()) return response;
  if (const json::Value* content = value->find("content"); content != nullptr && content->is_string()) {
    response.content = content->as_string();
  }
  if (const json::Value* calls = value->find("tool_calls"); calls != nullptr && calls->is_array()) {
    for (const json::Value& call : calls->as_array()) response.tool_calls.push_back(json::write_compact(call));
  }
  return response;
}

core::LlmResult<LlmResponse> CallbackLlm::complete(const std::vector<core::LlmMessage>& messages) {
  return complete_with_tools(messages, {});
}

core::LlmResult<std::unique_ptr<core::LlmStream>> CallbackLlm::stream(const std::vector<core::LlmMessage>&) {
  return core::make_ended_llm_stream();
}

core::LlmResult<LlmResponse> CallbackLlm::complete_with_tools(const std::vector<core::LlmMessage>& messages,
                                                              const std::vector<core::LlmToolSpec>& tools) {
  // Records of texts always write, so neither document can fail here.
  std::string_view messages_json = messages_text_.text(messages);
  std::string tools_json = write_llm_tools_json(tools);
  Result<std::string> reply = handler_->complete(model_, messages_json, tools_json);
  // A failed host call becomes a Provider error carrying the host's failure text; nothing is
  // parsed.
  if (!reply) return core::LlmError::provider(reply.error());
  return read_llm_reply(*reply, model_);
}

std::string CallbackLlm::name() const { return "python"; }

std::vector<std::string> CallbackLlm::models() const { return {}; }

}  // namespace tovi::bindings

/*
 * Runs a turn through a host-supplied handler. After preparing the session, it writes the agent's
 * definition, the full history and the tool catalogue as one compact JSON request, passes it to
 * the handler and reads the reply through record tables. A reply that does not read as a response
 * becomes the answer verbatim. Otherwise its steps are replayed to the callback and merged, its
 * content (or the last assistant message) becomes the answer, and its messages, when present,
 * replace the session history. Every end after preparation goes through finish_with_reply or
 * finish_with_message.
 */
#include "core/agent/callback_agent_loop.h"

#include "base/no_destructor.h"
#include "base/utf8.h"
#include "base/white_space.h"
#include "core/agent/agent.h"
#include "core/agent/run_outcome.h"
#include "core/agent/session_preparation.h"
#include "json/record.h"

namespace tovi::core {
namespace {

const json::RecordTable<CallbackAgentLoopRequest>& request_table() {
  using R = CallbackAgentLoopRequest;
  // NoDestructor keeps the function-local table alive through static destruction; the field order
  // listed here is the member order of the written request.
  static const NoDestructor table(json::RecordTable<R>(
      "CallbackAgentLoopRequest",
      {json::required("session_id", &R::session_id), json::required("user_message", &R::user_message),
       json::required("agent_name", &R::agent_name), json::required("model", &R::model),
       json::required("max_iterations", &R::max_iterations), json::required("system_prompt", &R::system_prompt),
       json::required("messages", &R::messages), json::required("tools", &R::tools),
       json::required("agent_dir", &R::agent_dir), json::required("workspace_dir", &R::workspace_dir),
       json::required("sessions_dir", &R::sessions_dir)}));
  return *table;
}

const json::RecordTable<ExecutionStep>& step_table() {
  // Shared by the response table through codec(); each step must carry all four members, with
  // index read through an unsigned 64-bit codec.
  static const NoDestructor table(json::RecordTable<ExecutionStep>(
      "ExecutionStep", {json::required("index", &ExecutionStep::index, json::u64_codec("u64")),
                        json::required("phase", &ExecutionStep::phase), json::required("kind", &ExecutionStep::kind),
                        json::required("detail", &ExecutionStep::detail)}));
  return *table;
}

const json::RecordTable<CallbackAgentLoopResponse>& response_table() {
  using R = CallbackAgentLoopResponse;
  static const NoDestructor table(json::RecordTable<R>(
      "CallbackAgentLoopResponse", {json::defaulted("content", &R::content, std::string()).with_alias("output"),
                                    json::defaulted("steps", &R::steps, json::list_of(step_table().codec())),
                                    // Defaulted rather than optional, so the array form may leave it out as well.
                                    json::defaulted("messages", &R::messages, std::optional<json::Array>(),
                                                    json::optional_of(json::array_codec()))}));
  return *table;
}

// "content" of the first stored system message, "" when there is none.
std::string stored_system_prompt(const SessionHistory& history) {
  // Scans from the front, so the earliest system message wins. A system message whose content is
  // not a string is skipped and the search goes on.
  for (const SessionMessage& message : history) {
    const json::Value* role = message.payload.find("role");
    const json::Value* content = message.payload.find("content");
    if (role && role->is_string() && role->as_string() == "system" && content && content->is_string()) {
      return content->as_string();
    }
  }
  return {};
}

CallbackAgentLoopRequest build_request(const Agent& agent, std::string_view session_id, std::string_view user_message,
                                       const SessionHistory& history, const ToolContext& context) {
  CallbackAgentLoopRequest request;
  request.session_id = session_id;
  request.user_message = user_message;
  request.agent_name = agent.definition().name;
  request.model = agent.definition().model;
  request.max_iterations = agent.definition().max_iterations;
  // Example: a history whose only system message has content "Be brief" yields system_prompt "Be
  // brief"; a history with none yields the empty string.
  request.system_prompt = stored_system_prompt(history);
  request.messages.reserve(history.size());
  // Every payload is copied as is, so the host sees the history exactly as prepared, including
  // this turn's user message.
  for (const SessionMessage& message : history) request.messages.push_back(message.payload);
  request.tools = agent.tool_catalog();
  request.agent_dir = path_text(context.agent_dir);
  request.workspace_dir = path_text(context.workspace_dir);
  request.sessions_dir = path_text(context.sessions_dir);
  return request;
}

}  // namespace

std::string write_callback_loop_request(const CallbackAgentLoopRequest& request) {
  return json::write_record_compact(request, request_table());
}

Result<CallbackAgentLoopResponse> read_callback_loop_response(std::string_view reply) {
  return json::read_record_text(reply, response_table());
}

std::optional<std::string> last_assistant_content(const std::optional<json::Array>& messages) {
  // Absent messages, including a JSON null that reads as absent, give no fallback.
  if (!messages) return std::nullopt;
  // Walks backward, so the latest qualifying assistant message wins; whitespace-only ones are
  // skipped rather than ending the search. Example: [assistant "Hi", user "x", assistant "  "]
  // yields "Hi".
  for (auto it = messages->rbegin(); it != messages->rend(); ++it) {
    const json::Value* role = it->find("role");
    const json::Value* content = it->find("content");
    if (!role || !role->is_string() || role->as_string() != "assistant") continue;
    if (!content || !content->is_string()) continue;
    std::string_view trimmed = trim_white_space(content->as_string());
    if (!trimmed.empty()) return std::string(trimmed);
  }
  return std::nullopt;
}

AgentRunResult CallbackAgentLoop::run_turn(Agent& agent, std::string_view session_id, std::string_view user_message,
                                           AgentRunOptions options, StepCallback step_callback,
                                           LoopExtension extension) {
  // The extension goes into the tool context the same way as in the built-in loop, although the
  // written request does not carry it.
  ToolContext context = make_tool_context(agent.workspace(), session_id, options);
  context.extension = std::move(extension);
  std::vector<ExecutionStep> steps;

  Result<SessionHistory> prepared = prepare_session(agent, session_id, user_message, options);
  // A preparation failure returns directly, without finish_*, so nothing is saved or recorded in
  // memory for this turn.
  if (!prepared.ok()) {
    record_step(step_callback, steps, AgentLoopPhase::Understand, kErrorStepKind,
                "Failed to initialize session: " + prepared.error());
    return AgentRunResult{prepared.error(), std::move(steps), RunOutcome::Failed};
  }
  SessionHistory history = std::move(prepared).value();

  // Ends the turn with an error text as its answer.
  auto fail_turn = [&](AgentLoopPhase phase, std::string text) {
    record_step(step_callback, steps, phase, kErrorStepKind, text);
    return finish_with_reply(agent, session_id, user_message, history, std::move(text), std::move(steps),
                             RunOutcome::Failed);
  };

  std::string request = write_callback_loop_request(build_request(agent, session_id, user_message, history, context));
  // Blocking call into the host. The handler has no failure result, so any failure it has comes
  // back as text and is handled like any other reply.
  std::string reply = handler_->run(std::move(request));
  if (!is_valid_utf8(reply)) reply = utf8_lossy(reply);  // the answer is stored in the session file
  // A whitespace-only reply is rejected before parsing, so it is never stored as an answer.
  if (trim_white_space(reply).empty()) {
    return fail_turn(AgentLoopPhase::Act, "Custom agent loop returned an empty response.");
  }

  Result<CallbackAgentLoopResponse> read = read_callback_loop_response(reply);
  // When the text is not a valid response (plain prose, malformed JSON, a repeated member), the
  // whole reply becomes the content, with no steps and no messages.
  CallbackAgentLoopResponse response =
      read.ok() ? std::move(read).value() : CallbackAgentLoopResponse{reply, {}, std::nullopt};

  // Host steps keep the host's own index values instead of steps.size() + 1. They reach the
  // callback before being merged into the result.
  for (const ExecutionStep& step : response.steps) {
    if (step_callback && *step_callback) (*step_callback)(step);
  }
  steps.insert(steps.end(), response.steps.begin(), response.steps.end());

  // A trimmed copy, so whitespace around the host's content never reaches the session or the
  // result.
  std::string final_text(trim_white_space(response.content));
  if (final_text.empty()) {
    std::optional<std::string> fallback = last_assistant_content(response.messages);
    // Example: content "" with messages [user, assistant "Done"] gives final_text "Done". Content
    // "" with no messages ends the turn as Failed.
    if (!fallback) return fail_turn(AgentLoopPhase::Finalize, "Custom loop returned an empty final response.");
    final_text = std::move(*fallback);
  }

  // Without host messages, the local history gains one assistant message. With them, the host's
  // list replaces the whole history and the kept session is told it was rewritten.
  if (!response.messages) {
    json::Value payload = json::Value::object();
    payload.set("role", "assistant");
    payload.set("content", final_text);
    push_session_message(history, std::move(payload));
  } else {
    // On a decoding error, fail_turn appends the error to the prepared history, which is still
    // unchanged because history is only reassigned on success.
    Result<SessionHistory> decoded = decode_custom_loop_messages(std::move(*response.messages));
    if (!decoded.ok()) return fail_turn(AgentLoopPhase::Finalize, decoded.error());
    history = std::move(decoded).value();
    agent.kept_session().rewritten();
  }
  // The host's text and steps are its own: whether they report a failure is read from them.
  return finish_with_message(agent, session_id, user_message, history, std::move(final_text), std::move(steps),
                             RunOutcome::Unknown);
}

}  // namespace tovi::core

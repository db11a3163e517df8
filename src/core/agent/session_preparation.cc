/*
 * Opens each agent turn: the task folder is made or swept of stale temporary files, the session
 * history is loaded, a new history gets a system message, and the user's message is appended. The
 * system prompt is assembled from the agent's head (name, the definition's prompt split from its
 * agentic-loop section, tool catalogue), the run's folders, a fixed path note and recalled memory.
 */
#include "core/agent/session_preparation.h"

#include "base/file.h"
#include "base/ids.h"
#include "base/swept_folders.h"
#include "base/utf8.h"
#include "base/white_space.h"
#include "core/agent/agent.h"

namespace tovi::core {

// Used whenever the definition has no complete agentic-loop tag pair, or the pair encloses only
// white space.
const std::string_view kDefaultLoopInstructions =
    "- Process each incoming user message as a loop:\n"
    "  1. Receive the message.\n"
    "  2. Interpret it.\n"
    "  3. Choose the next action.\n"
    "  4. Either reply immediately, call a tool, or ask a follow-up question.\n"
    "  5. If you call a tool, read the result and continue the loop.\n"
    "  6. Stop only when a final reply is ready.\n"
    "- One user message may require multiple internal iterations before the final answer.\n"
    "- If a tool is needed, prefer native tool calls. If native tool calling is unavailable, respond with ONLY "
    "{\"tool\": \"tool_name\", \"args\": {...}}.\n"
    "- When done, respond with plain text.";

std::pair<std::string, std::string> split_agentic_loop(std::string_view system_prompt) {
  size_t open = system_prompt.find(kAgenticLoopOpenTag);
  if (open == std::string_view::npos) return {std::string(system_prompt), std::string(kDefaultLoopInstructions)};
  size_t section_start = open + kAgenticLoopOpenTag.size();
  size_t close = system_prompt.find(kAgenticLoopCloseTag, section_start);
  // The close tag is searched only after the open tag, so a close tag earlier in the text does not
  // count.
  if (close == std::string_view::npos) return {std::string(system_prompt), std::string(kDefaultLoopInstructions)};
  std::string_view section = trim_white_space(system_prompt.substr(section_start, close - section_start));
  std::string_view before = trim_white_space(system_prompt.substr(0, open));
  std::string_view after = trim_white_space(system_prompt.substr(close + kAgenticLoopCloseTag.size()));
  std::string prompt;
  // Example: "A <open> x </open> B" gives prompt "A\nB" and loop "x"; when only one side is
  // non-empty it stands alone, and when neither is, the prompt is empty.
  if (!before.empty() && !after.empty()) {
    prompt.append(before).append("\n").append(after);
  } else {
    prompt = before.empty() ? std::string(after) : std::string(before);
  }
  return {std::move(prompt), std::string(section.empty() ? kDefaultLoopInstructions : section)};
}

std::string render_memory_context(const std::vector<MemoryEntry>& entries) {
  if (entries.empty()) return {};
  std::string out = "## Memory Context\n";
  for (size_t i = 0; i < entries.size(); ++i) {
    // Entries are joined by line feeds with none after the last, e.g. two entries give "## Memory
    // Context\n- [k] a\n- [k] b".
    if (i > 0) out += '\n';
    out.append("- [").append(memory_entry_kind_name(entries[i].kind)).append("] ").append(entries[i].content);
  }
  return out;
}

std::string system_prompt_head(const AgentDefinition& definition, std::string_view tool_catalog_text) {
  // The texts are trimmed by characters below, which needs valid UTF-8.
  auto [prompt, loop] = split_agentic_loop(utf8_lossy(definition.system_prompt));
  std::string text;
  text.append("You are ").append(definition.name).append(".\n");
  // The space and tool note follow the prompt part even when it is empty.
  text.append(prompt).append(" Use tools via JSON calls when needed.\n");
  text.append(loop).append("\n");
  text.append("Available tools: ").append(tool_catalog_text).append("\n");
  return text;
}

std::string build_system_prompt(const Agent& agent, const ToolContext& context, std::string_view memory_block) {
  const std::string memory = utf8_lossy(memory_block);
  // The agent-dependent part comes from the agent; only the folders and memory vary per session.
  std::string text = agent.system_prompt_head();
  text.append("Agent workspace: ").append(path_text(context.agent_dir)).append("\n");
  text.append("Current task workspace: ").append(path_text(context.workspace_dir)).append("\n");
  // This note ends without a line feed, so a memory block lands after exactly one empty line.
  text.append(
      "- When using write_file or read_file, use simple relative paths (e.g. \"note.md\", \"output/data.csv\"). "
      "Paths are resolved relative to the current task workspace automatically. Do NOT construct full workspace "
      "paths manually.");
  if (!trim_white_space(memory).empty()) text.append("\n\n").append(memory);
  return text;
}

Result<SessionHistory> prepare_session(Agent& agent, std::string_view session_id, std::string_view user_message,
                                       const AgentRunOptions& options) {
  ToolContext context = make_tool_context(agent.workspace(), session_id, options);
  // A folder this turn makes is empty: nothing in it to sweep. One its caller made (a workflow
  // attempt's, made again when a resumed run retries its node) may hold what an earlier one left.
  bool made_now = false;
  // The folder is made here unless the caller both gave it and made it; a caller-made folder is
  // then always swept.
  if (!(options.workspace_dir && options.workspace_dir_made)) {
    Result<bool> made = make_swept_dir(context.workspace_dir);
    if (!made.ok()) return fail("Workspace error: " + made.error());
    // made_now takes the value make_swept_dir returns; when it is true, the tree sweep below is
    // skipped.
    made_now = *made;
  }
  // Temporary files that writes killed in the middle left are gone before the model's tools or
  // the session load can meet them: the write_file tool writes anywhere below the task folder, the
  // session file lies in the sessions folder itself.
  if (!made_now) sweep_stale_temp_files_once(context.workspace_dir, SweepDepth::Tree);
  // The sessions folder is swept at its own level only, not below.
  sweep_stale_temp_files_once(agent.workspace().sessions_dir, SweepDepth::Folder);
  Result<SessionHistory> loaded =
      agent.kept_session().load(session_state_path(agent.workspace().sessions_dir, session_id));
  if (!loaded.ok()) return fail("Session state error: " + loaded.error());
  SessionHistory history = std::move(loaded).value();
  // Only a new, empty history gets a system message and a memory recall; a loaded history keeps
  // the messages it was loaded with.
  if (history.empty()) {
    Result<std::vector<MemoryEntry>> recalled = agent.memory().recall(session_id, user_message);
    std::string memory = recalled.ok() ? render_memory_context(*recalled) : std::string();
    json::Value system = json::Value::object();
    system.set("role", "system");
    system.set("content", build_system_prompt(agent, context, memory));
    push_session_message(history, std::move(system));
  }
  json::Value user = json::Value::object();
  user.set("role", "user");
  user.set("content", std::string(user_message));
  // Each call stamps the user message with a fresh request id.
  user.set("request_id", new_request_id());
  push_session_message(history, std::move(user));
  return history;
}

}  // namespace tovi::core

// The start of every run: the task folder, the session history and, for a new session, the
// system prompt built from the agent's definition, the tool catalogue, its folders and memory.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "core/agent/run_options.h"
#include "core/memory/memory_entry.h"
#include "core/message/session_message.h"
#include "core/tooling/tool_context.h"

namespace tovi::core {

class Agent;
struct AgentDefinition;

inline constexpr std::string_view kAgenticLoopOpenTag = "<tovi:agentic-loop>";
inline constexpr std::string_view kAgenticLoopCloseTag = "</tovi:agentic-loop>";

// The loop instructions of a system prompt without its own agentic-loop section.
extern const std::string_view kDefaultLoopInstructions;

// Creates the run's task folder, sweeps it (with every folder below it) and the sessions folder of
// temporary files that killed writers left (`sweep_stale_temp_files_once`: only the first run in
// the process that uses a folder walks it), loads the session file and, when the history is
// empty, recalls memory for the message and opens the history with the system message; then
// appends the user message {"content", "request_id": "req-{}", "role": "user"}. Errors:
// "Workspace error: {}" and "Session state error: {}"; a failed recall only drops the memory
// block. The history is lent by the agent's kept session (see there): the turn only appends to
// it, or says it rewrote it, and `finish_with_message` gives it back.
Result<SessionHistory> prepare_session(Agent& agent, std::string_view session_id, std::string_view user_message,
                                       const AgentRunOptions& options);

// (prompt part, loop section): the first tag pair's trimmed content replaces the default loop
// instructions and is taken out of the prompt, whose trimmed text before and after it is joined
// by a line feed. Without a complete pair the prompt is kept whole, untrimmed. The text must be
// valid UTF-8.
std::pair<std::string, std::string> split_agentic_loop(std::string_view system_prompt);

// "## Memory Context\n- [kind] content..." one line per entry; empty for no entries.
std::string render_memory_context(const std::vector<MemoryEntry>& entries);

// The part of every new session's system prompt that depends on the agent alone: its name, the
// prompt part and loop section of its system prompt, and its tool catalogue text, up to and with
// the line feed after the catalogue.
std::string system_prompt_head(const AgentDefinition& definition, std::string_view tool_catalog_text);

// The system prompt of a new session; a memory block that is not blank is appended after an
// empty line.
std::string build_system_prompt(const Agent& agent, const ToolContext& context, std::string_view memory);

}  // namespace tovi::core

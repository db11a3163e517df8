// Test helpers for the agent core: a scripted model, memory stores that can be told to fail,
// a log capture, and id normalising for byte-for-byte comparisons.
#pragma once

#include <cctype>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/log.h"
#include "core/agent/agent.h"
#include "core/agent/llm_provider.h"
#include "core/memory/memory_backend.h"
#include "core/memory/memory_manager.h"
#include "core/memory/memory_router.h"

namespace tovi::core::testing {

// What a scripted model was asked, and what it answers next.
struct Script {
  std::deque<LlmResult<LlmResponse>> replies;
  std::vector<std::vector<LlmMessage>> calls;  // the messages of every complete_with_tools call
  std::vector<std::vector<LlmToolSpec>> tools;
};

inline LlmResponse text_reply(std::string content) {
  LlmResponse r;
  r.content = std::move(content);
  r.model = "scripted";
  return r;
}

inline LlmResponse tool_reply(std::string content, std::vector<std::string> tool_calls) {
  LlmResponse r = text_reply(std::move(content));
  r.tool_calls = std::move(tool_calls);
  return r;
}

// Answers from a list; once the list is used up every call fails with "script exhausted". With
// `before`, every call does that first (a pause, a wait for another turn), as a real model's call
// takes its time.
class ScriptedLlm final : public LlmProvider {
 public:
  explicit ScriptedLlm(std::shared_ptr<Script> script, std::function<void()> before = nullptr)
      : script_(std::move(script)), before_(std::move(before)) {}

  LlmResult<LlmResponse> complete(const std::vector<LlmMessage>& messages) override {
    return complete_with_tools(messages, {});
  }
  LlmResult<std::unique_ptr<LlmStream>> stream(const std::vector<LlmMessage>&) override {
    return make_ended_llm_stream();
  }
  LlmResult<LlmResponse> complete_with_tools(const std::vector<LlmMessage>& messages,
                                             const std::vector<LlmToolSpec>& tools) override {
    if (before_) before_();
    script_->calls.push_back(messages);
    script_->tools.push_back(tools);
    if (script_->replies.empty()) return LlmError::provider("script exhausted");
    LlmResult<LlmResponse> next = std::move(script_->replies.front());
    script_->replies.pop_front();
    return next;
  }
  std::string name() const override { return "scripted"; }
  std::vector<std::string> models() const override { return {}; }

 private:
  std::shared_ptr<Script> script_;
  std::function<void()> before_;
};

// A memory store whose calls are counted and which can be told to fail or to recall entries.
struct MemoryProbe {
  std::vector<std::string> calls;  // "record:key:user:assistant", "flush:key", ...
  bool fail_record = false;
  bool fail_recall = false;
  std::vector<MemoryEntry> recall_entries;
};

class ProbeMemory final : public MemoryBackend {
 public:
  ProbeMemory(std::string name, std::shared_ptr<MemoryProbe> probe) : name_(std::move(name)), probe_(std::move(probe)) {}
  std::string_view name() const override { return name_; }
  Status record(std::string_view key, std::string_view user, std::string_view assistant) override {
    probe_->calls.push_back("record:" + std::string(key) + ":" + std::string(user) + ":" + std::string(assistant));
    if (probe_->fail_record) return fail("record failed");
    return ok_status();
  }
  Result<std::vector<MemoryEntry>> recall(std::string_view key, std::string_view query, uint64_t) override {
    probe_->calls.push_back("recall:" + std::string(key) + ":" + std::string(query));
    if (probe_->fail_recall) return fail("recall failed");
    return probe_->recall_entries;
  }
  Status flush(std::string_view key) override {
    probe_->calls.push_back("flush:" + std::string(key));
    return ok_status();
  }
  Status consolidate(std::string_view key) override {
    probe_->calls.push_back("consolidate:" + std::string(key));
    return ok_status();
  }

 private:
  std::string name_;
  std::shared_ptr<MemoryProbe> probe_;
};

class FixedRouter final : public MemoryRouter {
 public:
  MemoryRoute route(std::string_view) override { return MemoryRoute{{"probe"}, MEMORY_ROUTE_LIMIT}; }
};

inline MemoryManager probe_memory(std::shared_ptr<MemoryProbe> probe) {
  std::vector<std::unique_ptr<MemoryBackend>> stores;
  stores.push_back(std::make_unique<ProbeMemory>("probe", std::move(probe)));
  return MemoryManager(std::make_unique<FixedRouter>(), std::move(stores));
}

// Replaces the time in generated ids so that texts can be compared byte for byte.
inline std::string normalize_ids(const std::string& text) {
  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    const bool id = text.compare(i, 4, "msg-") == 0 || text.compare(i, 4, "req-") == 0;
    if (id && i + 4 < text.size() && std::isdigit(static_cast<unsigned char>(text[i + 4]))) {
      out.append(text, i, 4).append("N");
      i += 4;
      while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) ++i;
    } else {
      out.push_back(text[i++]);
    }
  }
  return out;
}

// Captures every event of the process (one sink per process, installed on first use).
class LogCapture final : public LogSink {
 public:
  struct Captured {
    LogLevel level;
    std::string target;
    std::string message;
    std::string fields;  // "name=value name=value"
  };

  static LogCapture& instance() {
    static LogCapture* capture = [] {
      auto* c = new LogCapture();
      install_log_sink(c);
      return c;
    }();
    return *capture;
  }

  bool enabled(LogLevel, std::string_view) const override { return true; }
  void write(const LogEvent& event) override {
    std::string fields;
    for (const LogField& field : event.fields) {
      if (!fields.empty()) fields += ' ';
      fields += std::string(field.name) + "=";
      std::visit(
          [&](const auto& v) {
            using V = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<V, std::string_view>) fields += std::string(v);
            else if constexpr (std::is_same_v<V, bool>) fields += v ? "true" : "false";
            else fields += std::to_string(v);
          },
          field.value.get());
    }
    std::lock_guard<std::mutex> lock(mutex_);
    events_.push_back(Captured{event.level, std::string(event.target), std::string(event.message), fields});
  }

  std::vector<Captured> take() {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::exchange(events_, {});
  }

 private:
  std::mutex mutex_;
  std::vector<Captured> events_;
};

}  // namespace tovi::core::testing

#include "test_support/temp_dir.h"

namespace tovi::core::testing {

// An agent over a scripted model in a temporary workspace, with a probe memory store (or the
// default stores) and optional extra tools.
struct AgentHarness {
  struct Options {
    std::string name = "Research Bot";
    std::string system_prompt = "You help.";
    uint64_t max_iterations = 5;
    bool default_memory = false;
    ToolRegistry tools;
  };

  explicit AgentHarness(Options options) {
    AgentConfig config;
    config.definition = AgentDefinition{options.name, options.system_prompt, "model-x", options.max_iterations};
    config.workspace_home = dir.path();
    config.tools = std::move(options.tools);
    config.llm = std::make_unique<ScriptedLlm>(script);
    if (!options.default_memory) config.memory = probe_memory(probe);
    Result<std::unique_ptr<Agent>> made = Agent::create(std::move(config));
    if (made.ok()) agent = std::move(made).value();
  }
  AgentHarness() : AgentHarness(Options{}) {}

  std::filesystem::path session_file(std::string_view session_id) const {
    return session_state_path(agent->workspace().sessions_dir, session_id);
  }

  TempDir dir;
  std::shared_ptr<Script> script = std::make_shared<Script>();
  std::shared_ptr<MemoryProbe> probe = std::make_shared<MemoryProbe>();
  std::unique_ptr<Agent> agent;
};

}  // namespace tovi::core::testing

// A stand-in for an agent's worker in tests: a real `ToviAgent` object whose request queue is
// served by a test thread that records every run request and answers it from a script.
//
//   FakeAgentWorker writer("writer", {"write"}, FakeAgentWorker::reply("draft"));
//   executor.execute(...);                  // sends writer.agent()'s worker a run request
//   writer.runs()[0].session_id             // what the request carried
//
// The thread ends once every reference to the agent is gone (the queue closes); the destructor
// drops the fake's own reference and waits for that, so declare the fake before anything that
// holds its agent.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bindings/agent_worker_request.h"
#include "bindings/exported_object.h"
#include "bindings/request_queue.h"
#include "bindings/tovi_agent.h"
#include "core/agent/execution_step.h"

namespace tovi::bindings {

struct RecordedRun {
  std::string session_id;
  std::string user_message;
  core::AgentRunOptions options;
  bool had_step_callback = false;
};

class FakeAgentWorker {
 public:
  // The answer to one run; nothing drops the reply slot unanswered.
  using Script = std::function<std::optional<core::AgentRunResult>(const RecordedRun&)>;

  // Answers every run with `content` and one step of kind "final".
  static Script reply(std::string content) {
    return [content = std::move(content)](const RecordedRun&) {
      return std::optional<core::AgentRunResult>(core::AgentRunResult{content, {{1, "respond", "final", content}}});
    };
  }

  FakeAgentWorker(std::string agent_id, std::vector<std::string> capabilities, Script script) {
    auto [sender, receiver] = make_request_queue<AgentWorkerRequest>();
    agent_ = ObjectRef<ToviAgent>::create(WorkflowRegistration{std::move(agent_id), std::move(capabilities)},
                                          std::move(sender));
    thread_ = std::thread([this, receiver = std::move(receiver), script = std::move(script)]() mutable {
      while (std::optional<AgentWorkerRequest> request = receiver.receive()) {
        auto* run = std::get_if<AgentRunRequest>(&*request);
        if (run == nullptr) continue;
        RecordedRun recorded{run->session_id, run->user_message, run->options, run->step_callback != nullptr};
        {
          std::lock_guard<std::mutex> lock(mutex_);
          runs_.push_back(recorded);
        }
        if (std::optional<core::AgentRunResult> answer = script(recorded)) (void)std::move(run->reply).send(*answer);
      }
    });
  }

  ~FakeAgentWorker() {
    agent_.reset();
    thread_.join();
  }

  FakeAgentWorker(const FakeAgentWorker&) = delete;
  FakeAgentWorker& operator=(const FakeAgentWorker&) = delete;

  // A new reference to the agent.
  ObjectRef<ToviAgent> agent() const { return agent_.clone(); }
  ToviAgent& object() const { return *agent_; }

  std::vector<RecordedRun> runs() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return runs_;
  }

 private:
  ObjectRef<ToviAgent> agent_;
  mutable std::mutex mutex_;
  std::vector<RecordedRun> runs_;
  std::thread thread_;
};

// An agent whose worker has ended: every send fails.
inline ObjectRef<ToviAgent> stopped_agent(std::string agent_id) {
  auto [sender, receiver] = make_request_queue<AgentWorkerRequest>();
  return ObjectRef<ToviAgent>::create(WorkflowRegistration{std::move(agent_id), {}}, std::move(sender));
}

}  // namespace tovi::bindings

// What a workflow worker shares with its exported object: the work it serves (for the senders of
// its requests), and, once its engine is built, what the requests that only read need, so that the
// object answers those on the thread that asks instead of queueing them behind a drive.
//
// Threading: the worker publishes once, from its thread; any thread reads.
#pragma once

#include <memory>
#include <mutex>
#include <utility>

#include "bindings/serve_workflow_request.h"
#include "bindings/serving_work.h"

namespace tovi::bindings {

class WorkflowWorkerShared {
 public:
  ServingWork serving;

  void publish(std::shared_ptr<const WorkflowReadSide> files) {
    std::lock_guard<std::mutex> lock(mutex_);
    read_side_ = std::move(files);
  }

  // Null until the engine is built (and for good when its set-up failed).
  std::shared_ptr<const WorkflowReadSide> read_side() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return read_side_;
  }

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<const WorkflowReadSide> read_side_;
};

}  // namespace tovi::bindings

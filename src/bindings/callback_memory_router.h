// The router over an agent's host memories: every query goes to every host memory, in the order
// the host named them, for 6 entries in all. The query is not looked at.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/memory/memory_router.h"

namespace tovi::bindings {

class CallbackMemoryRouter final : public core::MemoryRouter {
 public:
  explicit CallbackMemoryRouter(std::vector<std::string> names) : names_(std::move(names)) {}

  core::MemoryRoute route(std::string_view query) override;

 private:
  std::vector<std::string> names_;
};

}  // namespace tovi::bindings

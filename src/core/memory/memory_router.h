// The interface that picks the stores to consult for a query and the number of entries wanted.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tovi::core {

// The limit of every route of the system's routers.
inline constexpr uint64_t MEMORY_ROUTE_LIMIT = 6;

struct MemoryRoute {
  std::vector<std::string> kinds;  // names of the stores to consult, in the order consulted
  uint64_t limit = 0;              // the number of entries wanted in all

  bool operator==(const MemoryRoute&) const = default;
};

// Routing cannot fail. The manager owns its router and calls it outside its lock.
class MemoryRouter {
 public:
  virtual ~MemoryRouter() = default;
  virtual MemoryRoute route(std::string_view query) = 0;
};

}  // namespace tovi::core

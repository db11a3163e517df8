/*
 * Routes every query to all host memory names, with the core's fixed route limit.
 */
#include "bindings/callback_memory_router.h"

namespace tovi::bindings {

core::MemoryRoute CallbackMemoryRouter::route(std::string_view) {
  return core::MemoryRoute{names_, core::MEMORY_ROUTE_LIMIT};
}

}  // namespace tovi::bindings

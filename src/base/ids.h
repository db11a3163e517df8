// Identifiers that carry the current time in nanoseconds. (A workflow run's and an intervention's ids
// are made by the workflow engine from its own clock: core/workflow/workflow_clock.h.)
#pragma once

#include <string>

namespace tovi {

std::string new_message_id();  // "msg-{ns}"
std::string new_request_id();  // "req-{ns}"

}  // namespace tovi

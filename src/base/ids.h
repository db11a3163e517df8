// Identifiers that carry the current time in nanoseconds.
#pragma once

#include <string>

namespace tovi {

std::string new_message_id();       // "msg-{ns}"
std::string new_request_id();       // "req-{ns}"
std::string new_run_id();           // "wf-{ns}"
std::string new_intervention_id();  // "int-{ns}"

}  // namespace tovi

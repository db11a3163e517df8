/*
 * Makes ids by putting a fixed prefix before the current time in nanoseconds, as u128_to_string
 * writes it.
 */
#include "base/ids.h"

#include "base/time_ns.h"

namespace tovi {
namespace {
std::string stamped(const char* prefix) { return prefix + u128_to_string(now_ns()); }
}  // namespace

std::string new_message_id() { return stamped("msg-"); }
std::string new_request_id() { return stamped("req-"); }

}  // namespace tovi

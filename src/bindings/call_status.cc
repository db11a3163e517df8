#include "bindings/call_status.h"

#include <cxxabi.h>

#include <new>

#include "bindings/buffer.h"

namespace tovi::bindings {

std::string arg_error_text(std::string_view name, std::string_view reason) {
  std::string text = "Failed to convert arg '";
  text += name;
  text += "':\n";
  text += reason;
  return text;
}

void set_unexpected_error(FfiCallStatus* status, std::string_view message) {
  status->code = kCallUnexpectedError;
  try {
    Result<OwnedBuffer> text = OwnedBuffer::copy_of(message);
    if (text.ok()) status->error_buf = text->release();
  } catch (const std::bad_alloc&) {
    // No buffer for the text: the code alone reports the fault.
  }
}

// The handler binds no object for a forced unwind, which the null-reference check would report.
__attribute__((no_sanitize("null"))) std::string current_fault_text() {
  try {
    throw;
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (const std::exception& fault) {
    return fault.what();
  } catch (...) {
    return std::string(kUnknownPanicText);
  }
}

}  // namespace tovi::bindings

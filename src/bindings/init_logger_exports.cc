// The logging initialiser's export. It reports nothing but a fault while reading `level`.
#include "bindings/call_status.h"
#include "bindings/frame_exports.h"
#include "bindings/init_logger.h"
#include "bindings/value_reader.h"

using namespace tovi::bindings;

TOVI_EXPORT void tovi_py_fn_func_init_logger(FfiBuffer level, FfiCallStatus* status) {
  guarded<void>(status, [&]() -> tovi::Status {
    tovi::Result<std::string> text = take_text(level);
    if (!text) return std::move(text).take_error();
    init_logger(*text);
    return tovi::ok_status();
  });
}

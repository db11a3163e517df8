// The contract version, the thirty checksum exports and the metadata records. The values come from
// the one table that the Python package reads as well.
#include "bindings/interface_checks.h"

#include "bindings/ffi_types.h"
#include "bindings/frame_exports.h"

namespace tovi::bindings {
namespace {

#define TOVI_CONTRACT_VERSION(value) constexpr uint32_t kContractVersion = value;
#define TOVI_CHECKSUM(name, value)
#include "../../python/tovi/checksums.def"
#undef TOVI_CHECKSUM
#undef TOVI_CONTRACT_VERSION

#define TOVI_CONTRACT_VERSION(value)
#define TOVI_CHECKSUM(name, value) {#name, value},
constexpr InterfaceChecksum kChecksums[] = {
#include "../../python/tovi/checksums.def"
};
#undef TOVI_CHECKSUM
#undef TOVI_CONTRACT_VERSION

}  // namespace

uint32_t contract_version() { return kContractVersion; }

std::span<const InterfaceChecksum> interface_checksums() { return kChecksums; }

}  // namespace tovi::bindings

TOVI_EXPORT uint32_t ffi_tovi_py_contract_version() { return tovi::bindings::contract_version(); }

#define TOVI_CONTRACT_VERSION(value)
#define TOVI_CHECKSUM(name, value) \
  TOVI_EXPORT uint16_t name() { return value; }
#include "../../python/tovi/checksums.def"
#undef TOVI_CHECKSUM
#undef TOVI_CONTRACT_VERSION

// Kind byte, then length-prefixed ASCII texts: module "tovi_py", namespace "tovi".
TOVI_EXPORT const uint8_t META_NAMESPACE_TOVI[14] = {6, 7, 't', 'o', 'v', 'i', '_', 'p', 'y', 4, 't', 'o', 'v', 'i'};

// Kind byte, module "tovi_py", namespace "tovi", stem of the interface file "tovi".
TOVI_EXPORT const uint8_t META_INTERFACE_FILE_TOVI[19] = {8,   7,   't', 'o', 'v', 'i', '_', 'p', 'y', 4,
                                                          't', 'o', 'v', 'i', 4,   't', 'o', 'v', 'i'};

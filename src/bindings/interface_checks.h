// The interface checks a host makes before use: the contract version, the thirty checksums and
// the two metadata records naming the library and its interface file.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace tovi::bindings {

struct InterfaceChecksum {
  std::string_view export_name;
  uint16_t value;
};

// The contract version of the calling convention.
uint32_t contract_version();

// Every checksum export with the value it returns, in table order.
std::span<const InterfaceChecksum> interface_checksums();

}  // namespace tovi::bindings

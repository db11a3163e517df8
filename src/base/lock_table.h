// The locks this process holds: which work holds each name of a lock file, and which bytes of lock
// files the process holds from the kernel for them.
//
// A name is keyed by its lock file (device and inode) and the whole name; it stands on one byte of
// that file. Within the process a name is held by one work at a time, nested when that work asks
// again; the kernel's byte is held once for all the names of the process on it, so two names
// whose bytes meet never wait for each other here. A work that would wait for a name held by
// another work asks the wait graph first (wait_graph.h), and one whose wait could never end is
// refused at once.
//
// Threading: any thread; the table's mutex is never held across a wait for the kernel. A child made
// by fork starts with an empty table (its parent's locks are not its own).
#pragma once

#include <cstdint>
#include <string_view>

#include "base/lock_descriptors.h"
#include "base/lock_owner.h"
#include "base/wait_graph.h"

namespace tovi {

// A name of a lock file and the byte it stands on.
struct LockName {
  uint64_t device;
  uint64_t inode;
  std::string_view name;
  int64_t offset;
};

enum class Claim {
  Nested,    // the work holds the name already: held once more, on its outer hold
  Shared,    // held; the process holds the byte already, for another of its names
  TakeByte,  // held within the process; the caller takes the kernel's byte and tells `byte_taken`
  Refused,   // not held: the wait could never end (`refusal` says why)
};

struct ClaimResult {
  Claim claim;
  WaitVerdict refusal = WaitVerdict::Waits;  // ForItsCaller or ForItself when refused
};

// Claims `name` for `owner` (not null), waiting while another work of the process holds it. A
// work on the holder's own thread is refused as one its holder asked for (the holder cannot be
// waiting for anything else).
ClaimResult claim_lock_name(const LockName& name, const LockOwnerRef& owner);

// Ends a `TakeByte` claim: `error` is 0 when `fd` holds the kernel's byte, else the errno of the
// failure. The table keeps `fd` and returns true when the byte is held (or the file system refuses
// kernel locks: held within the process only); otherwise the claim is undone and false returned.
bool byte_taken(const LockName& name, LockFd fd, int error);

// Lets one hold of the name go. When it was the byte's last name, the byte is unlocked and its
// descriptor given back, for the caller to close after.
LockFd release_lock_name(const LockName& name);

// True the first time it is asked for `folder` in this process: where a warning of a file system
// without kernel locks is logged once.
bool first_refusal_in_folder(std::string_view folder);

}  // namespace tovi

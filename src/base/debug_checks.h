// Whether this build runs the library's checks of its own rules, the ones that cost time where
// they run (for instance: every state.json a drive writes from its kept text is compared with a
// fresh write of the whole state). They run in builds without NDEBUG (Debug builds, and so CI's
// sanitizer builds) and in every sanitizer build (CMake defines TOVI_DEBUG_CHECKS there); in the
// other builds they are compiled out and cost nothing: test the constant with `if constexpr`.
#pragma once

namespace tovi {

#if !defined(NDEBUG) || defined(TOVI_DEBUG_CHECKS)
inline constexpr bool kDebugChecks = true;
#else
inline constexpr bool kDebugChecks = false;
#endif

}  // namespace tovi

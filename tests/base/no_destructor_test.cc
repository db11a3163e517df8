/*
 * Checks `NoDestructor`: whatever it holds, it is trivially destructible and cannot be copied. Its
 * value's destructor never runs, it is built from constructor arguments or from a value, and a
 * function-local static one is built only once.
 */
#include "base/no_destructor.h"

#include <gtest/gtest.h>

#include <string>
#include <type_traits>
#include <vector>

namespace tovi {
namespace {

// Counts destructor runs: a NoDestructor never runs its value's.
struct Counted {
  explicit Counted(int* destroyed) : destroyed(destroyed) {}
  ~Counted() { ++*destroyed; }
  int* destroyed;
};

TEST(NoDestructor, IsTriviallyDestructibleWhateverItHolds) {
  static_assert(std::is_trivially_destructible_v<NoDestructor<std::string>>);
  static_assert(std::is_trivially_destructible_v<NoDestructor<std::vector<std::string>>>);
  // Not copyable, so no second handle on the one value can exist.
  static_assert(!std::is_copy_constructible_v<NoDestructor<std::string>>);
}

TEST(NoDestructor, NeverRunsTheValuesDestructor) {
  int destroyed = 0;
  { NoDestructor<Counted> held(&destroyed); }
  EXPECT_EQ(destroyed, 0);
}

TEST(NoDestructor, BuildsFromArgumentsAndValues) {
  // Static, as in use: a NoDestructor on the stack would leak what its value holds.
  static const NoDestructor<std::string> repeated(3, 'x');
  // The held type is deduced from the argument: `std::vector<std::string>`.
  static const NoDestructor listed(std::vector<std::string>{"a", "b"});
  static const NoDestructor deduced(std::vector<int>{1, 2, 3});
  static NoDestructor<std::vector<int>> empty;
  empty->push_back(7);
  EXPECT_EQ(*repeated, "xxx");
  EXPECT_EQ(listed->size(), 2u);
  EXPECT_EQ((*deduced)[2], 3);
  EXPECT_EQ(*empty, std::vector<int>{7});
}

TEST(NoDestructor, AFunctionLocalStaticIsBuiltOnce) {
  auto names = []() -> const std::vector<std::string>& {
    static const NoDestructor names(std::vector<std::string>{"task", "join"});
    return *names;
  };
  // Both calls return the same address, so the static is built once and then reused.
  EXPECT_EQ(&names(), &names());
  EXPECT_EQ(names().back(), "join");
}

}  // namespace
}  // namespace tovi

/*
 * Checks how agent loop steps are recorded, how each phase is named and how long texts are
 * shortened for preview.
 */
#include "core/agent/execution_step.h"

#include <gtest/gtest.h>

namespace tovi::core {
namespace {

TEST(ExecutionStep, RecordNumbersAndDeliversBeforeAppending) {
  // The existing step carries number 7, yet the next one gets 2, so record_step numbers a new step
  // by the list's length plus one, not by the last step's number.
  std::vector<ExecutionStep> steps{ExecutionStep{7, "host", "custom", "d"}};
  std::vector<std::pair<ExecutionStep, size_t>> seen;  // the step and the list length at delivery
  StepCallback callback = std::make_shared<const std::function<void(ExecutionStep)>>(
      [&](ExecutionStep step) { seen.emplace_back(std::move(step), steps.size()); });
  record_step(callback, steps, AgentLoopPhase::Recover, "retry", "why");
  // A null callback is skipped, and the step is still appended.
  record_step(nullptr, steps, AgentLoopPhase::Finalize, "final", "done");
  ASSERT_EQ(steps.size(), 3u);
  EXPECT_EQ(steps[1], (ExecutionStep{2, "Recover", "retry", "why"}));
  EXPECT_EQ(steps[2], (ExecutionStep{3, "Finalize", "final", "done"}));
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].first, steps[1]);
  // A length of 1 at delivery shows the callback runs before the step is pushed onto the list.
  EXPECT_EQ(seen[0].second, 1u);
}

TEST(ExecutionStep, PhaseNames) {
  const char* names[] = {"Understand", "Plan", "Act", "Observe", "Recover", "Finalize"};
  // phase_name follows the enum's numeric order, 0 for Understand through 5 for Finalize.
  for (uint8_t i = 0; i < 6; ++i) EXPECT_EQ(phase_name(static_cast<AgentLoopPhase>(i)), names[i]);
}

TEST(ExecutionStep, PreviewCutsAfter160Characters) {
  EXPECT_EQ(preview_text(""), "");
  std::string exact(160, 'a');
  EXPECT_EQ(preview_text(exact), exact);
  EXPECT_EQ(preview_text(exact + "b"), exact + "...");
  std::string wide;
  for (int i = 0; i < 200; ++i) wide += "\xC3\xA9";  // é, two bytes each
  // The cut counts characters, not bytes: 160 two-byte characters are 320 bytes, then "..." is
  // added.
  EXPECT_EQ(preview_text(wide), wide.substr(0, 320) + "...");
}

}  // namespace
}  // namespace tovi::core

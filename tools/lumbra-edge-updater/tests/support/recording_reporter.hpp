// A progress reporter that keeps every event it is given, for tests that
// check what a step reported rather than how it was worded.
#pragma once

#include <vector>

#include "progress/reporter.hpp"

namespace lumbra::testing {

class RecordingReporter final : public ProgressReporter {
 public:
  void say_progress(const ProgressEvent& event) override { events.push_back(event); }
  std::vector<ProgressEvent> events;
};

}  // namespace lumbra::testing

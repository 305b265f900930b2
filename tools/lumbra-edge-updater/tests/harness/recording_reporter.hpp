// A progress reporter that keeps every event it is given, for tests that
// check what a step reported rather than how a stream showed it.
#pragma once

#include <vector>

#include "progress/reporter.hpp"
#include "progress/wording.hpp"

namespace lumbra::testing {

class RecordingReporter final : public ProgressReporter {
 public:
  void say_progress(const ProgressEvent& event) override { events.push_back(event); }

  // The events as keelhub reads them, which is what makes two events equal.
  [[nodiscard]] std::vector<JsonEvent> worded() const {
    std::vector<JsonEvent> json;
    for (const ProgressEvent& event : events) json.push_back(word(event).json);
    return json;
  }

  std::vector<ProgressEvent> events;
};

}  // namespace lumbra::testing

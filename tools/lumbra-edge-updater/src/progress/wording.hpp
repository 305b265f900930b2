// The two wordings of every progress event: the line a person reads, and the
// JSON event keelhub reads.
#pragma once

#include <optional>
#include <string>

#include "progress/json_event.hpp"
#include "progress/progress_event.hpp"

namespace lumbra {

struct Wording {
  std::optional<std::string> human_line;  // none: a person is told nothing
  JsonEvent json;
};

[[nodiscard]] Wording word(const ProgressEvent& event);

}  // namespace lumbra

#include "progress/reporter.hpp"

#include "base/fd_io.hpp"
#include "progress/wording.hpp"

namespace lumbra {

void LineReporter::say_progress(const ProgressEvent& event) {
  // One write(2) per line, straight to the descriptor: the reader sees every
  // line whole and at once, whether it is a terminal or a pipe. Nothing in
  // this program writes stdout through stdio during a run. If the reader has
  // gone away the update carries on: progress is advisory.
  if (const auto line = line_for(event)) (void)write_all(fd_, *line);
}

std::optional<std::string> HumanLinesReporter::line_for(const ProgressEvent& event) const {
  auto line = word(event).human_line;
  if (line) line->push_back('\n');
  return line;
}

std::optional<std::string> JsonLinesReporter::line_for(const ProgressEvent& event) const {
  return json_text(word(event).json);
}

bool progress_json_mode(const std::optional<std::string>& value) { return value == "1"; }

std::unique_ptr<ProgressReporter> progress_reporter_for(bool json_mode) {
  if (json_mode) return std::make_unique<JsonLinesReporter>();
  return std::make_unique<HumanLinesReporter>();
}

}  // namespace lumbra

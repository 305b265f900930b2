#include "progress/reporter.hpp"

#include "base/environment.hpp"
#include "base/fd_io.hpp"
#include "progress/wording.hpp"

namespace lumbra {
namespace {

// One write(2) per line, straight to the descriptor: the reader sees every
// line whole and at once, whether it is a terminal or a pipe. Nothing in this
// program writes stdout through stdio during a run. If the reader has gone
// away the update carries on: progress is advisory.
void write_line(int fd, std::string_view line_with_feed) { (void)write_all(fd, line_with_feed); }

}  // namespace

void HumanLinesReporter::say_progress(const ProgressEvent& event) {
  Wording wording = word(event);
  if (!wording.human_line) return;
  wording.human_line->push_back('\n');
  write_line(fd_, *wording.human_line);
}

void JsonLinesReporter::say_progress(const ProgressEvent& event) { write_line(fd_, json_text(word(event).json)); }

bool progress_json_mode_from_env() {
  const auto value = raw_env("LUMBRA_EDGE_UPDATER_PROGRESS_JSONL");
  return value && *value == "1";
}

std::unique_ptr<ProgressReporter> progress_reporter_for(bool json_mode) {
  if (json_mode) return std::make_unique<JsonLinesReporter>();
  return std::make_unique<HumanLinesReporter>();
}

}  // namespace lumbra

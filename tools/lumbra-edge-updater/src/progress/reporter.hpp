// Where progress goes. The run picks one reporter from the progress switch
// and hands it down; nothing below the run knows which mode is on.
#pragma once

#include <unistd.h>

#include <memory>
#include <optional>
#include <string>

#include "progress/progress_event.hpp"

namespace lumbra {

class ProgressReporter {
 public:
  virtual ~ProgressReporter() = default;
  // Reports one event; progress is advisory, so this cannot fail.
  virtual void say_progress(const ProgressEvent& event) = 0;
};

// Writes each event as one whole line to a descriptor, standard output by
// default; the kind of reader decides the line.
class LineReporter : public ProgressReporter {
 public:
  void say_progress(const ProgressEvent& event) final;

 protected:
  explicit LineReporter(int fd) : fd_(fd) {}
  // The line with its line feed, or none when this reader is told nothing.
  [[nodiscard]] virtual std::optional<std::string> line_for(const ProgressEvent& event) const = 0;

 private:
  int fd_;
};

// Plain lines for a person.
class HumanLinesReporter final : public LineReporter {
 public:
  explicit HumanLinesReporter(int fd = STDOUT_FILENO) : LineReporter(fd) {}
  [[nodiscard]] std::optional<std::string> line_for(const ProgressEvent& event) const override;
};

// One JSON event per line, for keelhub.
class JsonLinesReporter final : public LineReporter {
 public:
  explicit JsonLinesReporter(int fd = STDOUT_FILENO) : LineReporter(fd) {}
  [[nodiscard]] std::optional<std::string> line_for(const ProgressEvent& event) const override;
};

// The progress switch: true when `value`, that of
// LUMBRA_EDGE_UPDATER_PROGRESS_JSONL, is exactly "1".
[[nodiscard]] bool progress_json_mode(const std::optional<std::string>& value);

// The reporter on standard output for the progress switch `json_mode`.
[[nodiscard]] std::unique_ptr<ProgressReporter> progress_reporter_for(bool json_mode);

}  // namespace lumbra

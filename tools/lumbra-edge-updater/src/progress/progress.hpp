// Progress reports on standard output: a plain line for a person, or one JSON
// object per line for keelhub, which reads each line the moment it is written.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace lumbra {

using EventValue = std::variant<std::string, std::uint64_t, std::vector<std::string>>;

// Keys stay in ascending byte order whatever order they were added in.
using ProgressEvent = std::map<std::string, EventValue, std::less<>>;

// True when LUMBRA_EDGE_UPDATER_PROGRESS_JSONL is exactly "1".
[[nodiscard]] bool progress_json_mode_from_env();

// The event's compact JSON text followed by one line feed.
[[nodiscard]] std::string event_text(const ProgressEvent& event);

// A "phase" event about `binary`.
[[nodiscard]] ProgressEvent phase_event(std::string_view binary, std::string_view phase, std::string message);

// Writes the event's text in JSON Lines mode, the human line otherwise.
void say_progress(bool json_mode, std::string_view human_line, const ProgressEvent& event);

// Writes one whole line to standard output with a single write.
void write_stdout_line(std::string_view line);

}  // namespace lumbra

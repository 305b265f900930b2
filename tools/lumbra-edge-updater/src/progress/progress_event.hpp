// What a run reports as it goes, one type per kind of report. How each is
// worded, for a person and for keelhub, is decided in one place: wording.cpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

namespace lumbra {

namespace progress {

// The targets in the order they will be updated (keelhub reads it; a person
// gets no line for it).
struct Plan {
  std::vector<std::string> targets;
  bool operator==(const Plan&) const = default;
};
// Target `position` of `count` (1-based) is about to be updated.
struct TargetStarted {
  std::string name;
  std::size_t position = 0;
  std::size_t count = 0;
  bool operator==(const TargetStarted&) const = default;
};
struct Downloading {
  std::string name;
  std::string url;  // shown form: no password
  bool operator==(const Downloading&) const = default;
};
struct Staged {
  std::string name;
  std::uint64_t bytes = 0;
  std::string staged;
  bool operator==(const Staged&) const = default;
};
struct StoppingUnit {
  std::string name;
  std::string unit;
  bool operator==(const StoppingUnit&) const = default;
};
// The target has no unit: its file is replaced while nothing is stopped.
struct ReplacingFileOnly {
  std::string name;
  bool operator==(const ReplacingFileOnly&) const = default;
};
struct Installing {
  std::string name;
  std::string staged;
  std::string installed;
  bool operator==(const Installing&) const = default;
};
struct StartingUnit {
  std::string name;
  std::string unit;
  bool operator==(const StartingUnit&) const = default;
};
// The target's replacement is about to be handed to a detached job.
struct SelfUpdateQueued {
  std::string name;
  bool operator==(const SelfUpdateQueued&) const = default;
};
struct TargetDone {
  std::string name;
  bool operator==(const TargetDone&) const = default;
};
// Every one of `count` targets has been updated (only said for two or more).
struct AllDone {
  std::size_t count = 0;
  bool operator==(const AllDone&) const = default;
};

}  // namespace progress

using ProgressEvent =
    std::variant<progress::Plan, progress::TargetStarted, progress::Downloading, progress::Staged,
                 progress::StoppingUnit, progress::ReplacingFileOnly, progress::Installing, progress::StartingUnit,
                 progress::SelfUpdateQueued, progress::TargetDone, progress::AllDone>;

}  // namespace lumbra

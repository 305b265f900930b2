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
};

// Target `position` of `count` (1-based) is about to be updated.
struct TargetStarted {
  std::string name;
  std::size_t position = 0;
  std::size_t count = 0;
};

// The firmware object at `url` (shown without a password) is requested.
struct Downloading {
  std::string name;
  std::string url;
};

// All `bytes` of the firmware are in the staged file, on stable storage.
struct Staged {
  std::string name;
  std::uint64_t bytes = 0;
  std::string staged;
};

// systemctl stop is about to run.
struct StoppingUnit {
  std::string name;
  std::string unit;
};

// The target has no unit: its file is replaced while nothing is stopped.
struct ReplacingFileOnly {
  std::string name;
};

// The staged file is about to be renamed over the installed binary.
struct Installing {
  std::string name;
  std::string staged;
  std::string installed;
};

// systemctl start is about to run.
struct StartingUnit {
  std::string name;
  std::string unit;
};

// The target's replacement is about to be handed to a detached job.
struct SelfUpdateQueued {
  std::string name;
};

// The target is updated (or, for a deferred one, its job is queued).
struct TargetDone {
  std::string name;
};

// Every one of `count` targets has been updated (only said for two or more).
struct AllDone {
  std::size_t count = 0;
};

}  // namespace progress

using ProgressEvent =
    std::variant<progress::Plan, progress::TargetStarted, progress::Downloading, progress::Staged,
                 progress::StoppingUnit, progress::ReplacingFileOnly, progress::Installing, progress::StartingUnit,
                 progress::SelfUpdateQueued, progress::TargetDone, progress::AllDone>;

}  // namespace lumbra

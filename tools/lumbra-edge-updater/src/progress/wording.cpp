#include "progress/wording.hpp"

#include <string_view>

#include "base/text.hpp"

namespace lumbra {
namespace {

using namespace progress;

constexpr std::string_view kToolPrefix = "lumbra-edge-updater: ";

// A "phase" event about one target.
JsonEvent phase(const std::string& name, std::string_view phase_name, std::string message) {
  return {{"binary", name},
          {"message", std::move(message)},
          {"phase", std::string(phase_name)},
          {"ty", std::string("phase")}};
}

// A human line that is also the event's message.
Wording same_text(const std::string& name, std::string_view phase_name, std::string text) {
  JsonEvent json = phase(name, phase_name, text);
  return {std::move(text), std::move(json)};
}

Wording word_one(const Plan& plan) {
  const std::string n = std::to_string(plan.targets.size());
  return {std::nullopt,
          {{"message", concat({"Planned ", n, " binary update(s)"})},
           {"steps", static_cast<std::uint64_t>(plan.targets.size())},
           {"targets", plan.targets},
           {"ty", std::string("plan")}}};
}

Wording word_one(const TargetStarted& started) {
  std::string announcement = concat({kToolPrefix, "[", std::to_string(started.position), "/",
                                     std::to_string(started.count), "] updating '", started.name, "' \u2026"});
  JsonEvent json = {{"binary", started.name},
                    {"message", announcement},
                    {"phase", std::string("start")},
                    {"step", static_cast<std::uint64_t>(started.position)},
                    {"steps", static_cast<std::uint64_t>(started.count)},
                    {"ty", std::string("step")}};
  return {std::move(announcement), std::move(json)};
}

Wording word_one(const Downloading& downloading) {
  return same_text(downloading.name, "download", concat({"Downloading ", downloading.url}));
}

Wording word_one(const Staged& staged) {
  return same_text(staged.name, "stage",
                   concat({"Staged ", std::to_string(staged.bytes), " bytes to ", staged.staged}));
}

Wording word_one(const StoppingUnit& stopping) {
  return {concat({"systemctl stop ", stopping.unit}),
          phase(stopping.name, "systemd_stop", concat({"Stopping ", stopping.unit}))};
}

Wording word_one(const ReplacingFileOnly& replacing) {
  return {"No systemd unit for this binary; replacing file only",
          phase(replacing.name, "install", "No systemd unit; replacing binary file only")};
}

Wording word_one(const Installing& installing) {
  return {concat({"Installing ", installing.staged, " -> ", installing.installed}),
          phase(installing.name, "install", concat({"Install ", installing.staged, " -> ", installing.installed}))};
}

Wording word_one(const StartingUnit& starting) {
  return {concat({"systemctl start ", starting.unit}),
          phase(starting.name, "systemd_start", concat({"Starting ", starting.unit}))};
}

Wording word_one(const SelfUpdateQueued& queued) {
  return {"Queued detached self-update (systemd-run, no script file on disk)",
          phase(queued.name, "self_update_queued",
                concat({"Queued detached self-update (systemd-run; ", queued.name, " will restart shortly)"}))};
}

Wording word_one(const TargetDone& done) {
  return {concat({kToolPrefix, "'", done.name, "' updated successfully"}),
          phase(done.name, "done_target", concat({"'", done.name, "' updated successfully"}))};
}

Wording word_one(const AllDone& done) {
  const std::string n = std::to_string(done.count);
  return {concat({kToolPrefix, "all ", n, " targets finished successfully"}),
          {{"message", concat({"All ", n, " targets finished successfully"})},
           {"phase", std::string("all_done")},
           {"ty", std::string("phase")}}};
}

}  // namespace

Wording word(const ProgressEvent& event) {
  return std::visit([](const auto& one) { return word_one(one); }, event);
}

}  // namespace lumbra

#include "install/replacement.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string_view>

#include "base/text.hpp"
#include "base/unique_fd.hpp"
#include "install/self_update.hpp"
#include "process/child_process.hpp"
#include "progress/progress.hpp"
#include "targets/systemd_units.hpp"

namespace lumbra {
namespace {

// Runs `systemctl {verb} {unit}`; a child that cannot be started is the
// operating system's error under the command.
Result<ChildOutcome> run_systemctl(const std::string& command, std::string_view verb, std::string_view unit) {
  auto outcome = run_child({"systemctl", std::string(verb), std::string(unit)});
  if (!outcome) return std::move(outcome).error().with_context(command);
  return outcome;
}

Status stop_unit(std::string_view unit, const std::string& staged) {
  const std::string command = "systemctl stop " + std::string(unit);
  const auto outcome = run_systemctl(command, "stop", unit);
  if (!outcome) return outcome.error();
  if (!outcome->succeeded()) {
    // The update ends here and the unit is as systemctl left it; the staged
    // file would only be litter, as the next attempt downloads afresh. (A
    // stop that could not even be started leaves everything as it was.)
    (void)::unlink(staged.c_str());
    return child_failure(command, *outcome);
  }
  return {};
}

Status start_unit(std::string_view unit) {
  const std::string command = "systemctl start " + std::string(unit);
  const auto outcome = run_systemctl(command, "start", unit);
  if (!outcome) return outcome.error();
  if (!outcome->succeeded()) return child_failure(command, *outcome);
  return {};
}

// Flushes the folder's entries, so that a rename into it survives a power cut.
// Without this the device could boot with the old entry, or none at all.
Status sync_folder_of(const std::string& path) {
  std::filesystem::path folder = std::filesystem::path(path).parent_path();
  if (folder.empty()) folder = ".";
  const UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) return UpdateError::from_errno(errno);
  if (::fsync(fd.get()) != 0) return UpdateError::from_errno(errno);
  return {};
}

// Flushes the new binary's mode bits: a power cut right after the chmod must
// not bring the unit back to a binary it cannot execute.
Status sync_mode_of(const std::string& path) {
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid() || ::fsync(fd.get()) != 0) {
    return UpdateError::from_errno(errno).with_context("chmod " + decode_utf8_lossy(path));
  }
  return {};
}

// One rename, so that the service finds either the old binary or the whole
// new one, never a part; then made durable.
Status move_into_place(const std::string& staged, const std::string& installed) {
  Status moved;
  if (::rename(staged.c_str(), installed.c_str()) != 0) {
    moved = UpdateError::from_errno(errno);
  } else {
    moved = sync_folder_of(installed);
  }
  if (!moved) {
    return std::move(moved).error().with_context("rename " + decode_utf8_lossy(staged) + " -> " +
                                                 decode_utf8_lossy(installed));
  }
  return {};
}

Status replace_through_service(const std::string& name, const std::string& staged, const std::string& installed,
                               bool json_mode) {
  const std::optional<std::string_view> unit = systemd_unit_for(name);
  if (unit) {
    const std::string stop_line = "systemctl stop " + std::string(*unit);
    say_progress(json_mode, stop_line, phase_event(name, "systemd_stop", "Stopping " + std::string(*unit)));
    if (Status stopped = stop_unit(*unit, staged); !stopped) return stopped;
  } else {
    say_progress(json_mode, "No systemd unit for this binary; replacing file only",
                 phase_event(name, "install", "No systemd unit; replacing binary file only"));
  }

  const std::string shown_move = decode_utf8_lossy(staged) + " -> " + decode_utf8_lossy(installed);
  say_progress(json_mode, "Installing " + shown_move, phase_event(name, "install", "Install " + shown_move));
  if (Status moved = move_into_place(staged, installed); !moved) return moved;
  if (Status made_executable = chmod_bits(installed); !made_executable) return made_executable;
  if (Status durable = sync_mode_of(installed); !durable) return durable;

  if (unit) {
    say_progress(json_mode, "systemctl start " + std::string(*unit),
                 phase_event(name, "systemd_start", "Starting " + std::string(*unit)));
    if (Status started = start_unit(*unit); !started) return started;
  }
  return {};
}

}  // namespace

Status chmod_bits(const std::string& path) {
  struct stat metadata {};
  if (::stat(path.c_str(), &metadata) != 0) {
    return UpdateError::from_errno(errno).with_context("metadata " + decode_utf8_lossy(path));
  }
  if (::chmod(path.c_str(), 0755) != 0) {
    return UpdateError::from_errno(errno).with_context("chmod " + decode_utf8_lossy(path));
  }
  return {};
}

Status replace_installed_binary(const std::string& name, const std::string& staged, const std::string& installed,
                                bool json_mode) {
  // keelhub launched us; it is replaced by a job that runs after we end.
  Status replaced = name == "keelhub" ? schedule_keelhub_self_replace(staged, installed, json_mode)
                                      : replace_through_service(name, staged, installed, json_mode);
  if (!replaced) return replaced;

  say_progress(json_mode, "lumbra-edge-updater: '" + name + "' updated successfully",
               phase_event(name, "done_target", "'" + name + "' updated successfully"));
  return {};
}

}  // namespace lumbra

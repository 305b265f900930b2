#include "install/replacement.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "base/build_config.hpp"
#include "base/paths.hpp"
#include "base/text.hpp"
#include "base/unique_fd.hpp"
#include "install/self_update.hpp"
#include "process/child_process.hpp"

namespace lumbra {
namespace {

// Runs `systemctl {verb} {unit}`; a child that cannot be started is the
// operating system's error under the command. systemctl waits for the unit's
// job, which under TimeoutStartSec=infinity, or with a build that never says
// it is ready, never ends: past the unit wait it is killed, and reported as
// any killed child. The job it queued goes on in systemd; the run ends, and
// lets go of the bin dir.
Result<ChildOutcome> run_systemctl(const std::string& command, std::string_view verb, std::string_view unit) {
  auto outcome = run_child({"systemctl", std::string(verb), std::string(unit)}, build_config::unit_wait());
  if (!outcome) return std::move(outcome).error().with_context(command);
  return outcome;
}

// Stops the unit. When systemctl ran and failed, the update ends here with
// the unit as systemctl left it, and the staged file would only be litter
// (the next attempt downloads afresh): it is removed. A systemctl that could
// not even be started leaves everything as it was.
Status stop_unit_or_discard_staged(std::string_view unit, const std::string& staged) {
  const std::string command = concat({"systemctl stop ", unit});
  const auto outcome = run_systemctl(command, "stop", unit);
  if (!outcome) return outcome.error();
  if (!outcome->succeeded()) {
    (void)::unlink(staged.c_str());
    return child_failure(command, *outcome);
  }
  return {};
}

Status start_unit(std::string_view unit) {
  const std::string command = concat({"systemctl start ", unit});
  const auto outcome = run_systemctl(command, "start", unit);
  if (!outcome) return outcome.error();
  if (!outcome->succeeded()) return child_failure(command, *outcome);
  return {};
}

// Flushes the folder's entries, so that a rename into it survives a power cut.
// Without this the device could boot with the old entry.
[[maybe_unused]] Status sync_folder_of(const std::string& path) {
  const std::string folder = folder_to_open(std::filesystem::path(path).parent_path().native());
  const UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) return UpdateError::from_errno(errno).with_context(concat({"open ", decode_utf8_lossy(folder)}));
  if (::fsync(fd.get()) != 0) {
    return UpdateError::from_errno(errno).with_context(concat({"fsync ", decode_utf8_lossy(folder)}));
  }
  return {};
}

// The power-cut test builds a control copy of the tool without the flush
// after the rename, to show that it finds the updates that would undo; the
// tool itself always flushes (why an #ifdef: tests/power_cut/CMakeLists.txt).
#ifdef LUMBRA_CONTROL_WITHOUT_BIN_DIR_FLUSH
Status sync_folder_after_rename(const std::string& /*path*/) { return {}; }
#else
Status sync_folder_after_rename(const std::string& path) { return sync_folder_of(path); }
#endif

// The truth about a target whose new binary is in place and running (its unit
// started, if it has one) but whose rename may not survive a power cut.
UpdateError not_durable(const SupportedTarget& target, UpdateError flush_failure) {
  const std::string started = target.unit ? concat({" and ", *target.unit, " started"}) : "";
  return std::move(flush_failure)
      .with_context(
          concat({"'", target.name, "' was installed", started, ", but the update may not survive a power cut"}));
}

// One report of two failures: `first`'s, then `then`'s.
UpdateError followed_by(const UpdateError& first, UpdateError then) {
  const std::vector<std::string> causes = first.causes();
  for (auto cause = causes.rbegin(); cause != causes.rend(); ++cause) then = std::move(then).with_context(*cause);
  return std::move(then).with_context(first.message());
}

// The unit was stopped, but its old binary is still installed and whole: it
// is started again on it rather than left down. The rename's error is the
// one reported; a start that fails as well is said after it.
UpdateError start_again_after_failed_rename(const SupportedTarget& target, UpdateError rename_failure,
                                            ProgressReporter& progress) {
  if (!target.unit) return rename_failure;
  progress.say_progress(progress::StartingUnit{std::string(target.name), std::string(*target.unit)});
  Status started = start_unit(*target.unit);
  if (started) return rename_failure;
  return followed_by(rename_failure,
                     std::move(started).error().with_context(concat({*target.unit, " was not started again"})));
}

// `old_binary` is left holding the binary that the rename replaced, so that
// the caller decides when its blocks are freed.
Status replace_through_service(const SupportedTarget& target, const std::string& staged, const std::string& installed,
                               ProgressReporter& progress, UniqueFd& old_binary) {
  const std::string name(target.name);
  if (target.unit) {
    progress.say_progress(progress::StoppingUnit{name, std::string(*target.unit)});
    if (Status stopped = stop_unit_or_discard_staged(*target.unit, staged); !stopped) return stopped;
  } else {
    progress.say_progress(progress::ReplacingFileOnly{name});
  }

  progress.say_progress(progress::Installing{name, decode_utf8_lossy(staged), decode_utf8_lossy(installed)});
  // The old binary is held across the rename: freeing its blocks takes about
  // 0.1 s for 256 MiB on ext4, and that then happens once the target is done,
  // after the unit is started again, not while it is stopped. O_PATH holds
  // the inode without opening what the path names, which could block (a
  // FIFO) or be a device; O_NOFOLLOW holds what the rename replaces.
  old_binary = UniqueFd(::open(installed.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  // One rename, so that the service finds either the old binary or the whole
  // new one, never a part. The staged file is already executable and on
  // stable storage.
  if (::rename(staged.c_str(), installed.c_str()) != 0) {
    UpdateError rename_failure = UpdateError::from_errno(errno).with_context(
        concat({"rename ", decode_utf8_lossy(staged), " -> ", decode_utf8_lossy(installed)}));
    return start_again_after_failed_rename(target, std::move(rename_failure), progress);
  }
  // The new binary is in place: whatever fails from here, its unit is started
  // again first, and the failure is reported after that.
  Status durable = sync_folder_after_rename(installed);
  Status made_executable = chmod_bits(installed);

  if (target.unit) {
    progress.say_progress(progress::StartingUnit{name, std::string(*target.unit)});
    if (Status started = start_unit(*target.unit); !started) return started;
  }
  if (!made_executable) return made_executable;
  if (!durable) return not_durable(target, std::move(durable).error());
  return {};
}

}  // namespace

Status chmod_bits(const std::string& path) {
  struct stat metadata {};
  if (::stat(path.c_str(), &metadata) != 0) {
    return UpdateError::from_errno(errno).with_context(concat({"metadata ", decode_utf8_lossy(path)}));
  }
  if (::chmod(path.c_str(), 0755) != 0) {
    return UpdateError::from_errno(errno).with_context(concat({"chmod ", decode_utf8_lossy(path)}));
  }
  return {};
}

Status replace_installed_binary(const SupportedTarget& target, const std::string& staged, const std::string& installed,
                                ProgressReporter& progress) {
  // Declared first, so that it is let go of last: the replaced binary's
  // blocks are freed after the target is reported done, so keelhub learns
  // that the unit runs its new binary without waiting for the file system.
  // A kill or a power cut in between frees them as well: the inode has no
  // name left, and the kernel (or the journal's recovery) reclaims it.
  UniqueFd old_binary;
  Status replaced = target.replaced_by_deferred_job
                        ? schedule_keelhub_self_replace(target, staged, installed, progress)
                        : replace_through_service(target, staged, installed, progress, old_binary);
  if (!replaced) return replaced;

  progress.say_progress(progress::TargetDone{std::string(target.name)});
  return {};
}

}  // namespace lumbra

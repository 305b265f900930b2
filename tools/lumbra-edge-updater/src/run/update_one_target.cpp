#include "run/update_one_target.hpp"

#include "base/paths.hpp"
#include "firmware/firmware_download.hpp"
#include "firmware/firmware_url.hpp"
#include "install/replacement.hpp"
#include "install/self_update.hpp"
#include "run/update_settings.hpp"
#include "stage/bin_dir.hpp"
#include "stage/bin_dir_lock.hpp"
#include "stage/staged_path.hpp"
#include "stage/staging.hpp"
#include "targets/supported_targets.hpp"

namespace lumbra {
namespace {

// Downloads the firmware into a file in the bin dir as it arrives, checks
// it, and gives it its staged name; returns that path.
Result<std::string> fetch_and_stage(const std::string& name, const Url& url, const UpdateSettings& settings,
                                    ProgressReporter& progress) {
  progress.say_progress(progress::Downloading{name, url.shown()});

  const std::string& bin_dir = settings.bin_dir;
  // The staged name's suffix is the time of staging, after the download:
  // keelhub's job and later runs reckon a staged file's age from it. A
  // partial file, which no job ever installs, is named as the download
  // starts.
  const auto staging =
      open_staging_file(bin_dir, partial_staged_path(staged_file_path(bin_dir, name, staging_suffix())));
  const auto length = download_firmware(url, settings.proxies, *staging);
  std::string staged = staged_file_path(bin_dir, name, staging_suffix());
  if (!length) {
    // A body the disk cannot take ends the download; that is the failure,
    // not the HTTP client's stopped read.
    if (Status refused = staging->refused(staged); !refused) return std::move(refused).error();
    return length.error();
  }

  if (Status placed = staging->place_at(staged); !placed) return std::move(placed).error();

  progress.say_progress(progress::Staged{name, *length, staged});
  return staged;
}

}  // namespace

Status run_update(const std::string& name, const std::optional<std::string>& base_url, ProgressReporter& progress,
                  BinDirLocks& locks) {
  const UpdateSettings settings = read_update_settings();
  const SupportedTarget* target = find_supported_target(name);
  if (target == nullptr) return UpdateError(unsupported_binary_message(name));

  const auto base = resolve_base_url(base_url, settings.base_url_variable);
  if (!base) return base.error();

  const std::string& bin_dir = settings.bin_dir;
  if (Status created = create_bin_dir(bin_dir); !created) return created;

  const auto url = download_url_for(*base, name);
  if (!url) return url.error();

  if (Status held = locks.hold(bin_dir); !held) return held;
  // keelhub's staged file may still wait for its job.
  const auto keep_younger_than =
      target->replaced_by_deferred_job ? self_update_job_lifetime() : std::chrono::milliseconds(0);
  remove_leftover_staged_files(bin_dir, name, keep_younger_than, staging_suffix());

  const auto staged = fetch_and_stage(name, *url, settings, progress);
  if (!staged) return staged.error();

  return replace_installed_binary(*target, *staged, join_path(bin_dir, name), progress);
}

}  // namespace lumbra

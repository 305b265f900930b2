// The Lumbra device inside the systemd container: the six service binaries
// in a bin dir, the four units of the product running them, and keelhub,
// which starts the updater as its child and records its progress.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "harness/systemd/systemd_container.hpp"

namespace lumbra::testing {

// The builds of the service binary (device_service.cpp), as the host has them.
// See device_service.cpp for what each does.
enum class Build { old_build, new_build, newer_build, broken_build, crashing_build, unready_build };
std::filesystem::path build_path(Build build);
std::string build_name(Build build);  // as the binary reports it: "old", "new", "broken", ...

inline const std::vector<std::string> kBinaries = {"keelhub",     "lumbra-finder", "lumbra-waygate-daemon",
                                                   "mosaic-host", "mosaic-warmer", "path-planner"};
// Each binary that has a unit, with its unit.
inline const std::map<std::string, std::string> kUnits = {{"keelhub", "keelhub.service"},
                                                          {"lumbra-finder", "lumbra-finder.service"},
                                                          {"lumbra-waygate-daemon", "lumbra-waygate.service"},
                                                          {"mosaic-host", "mosaic-host.service"}};

// How a scenario wants the device.
struct DeviceSetup {
  // BRIGHTLOOM_BIN_DIR as keelhub hands it to the updater, absolute or from
  // keelhub's working directory; unset: the updater's default.
  std::optional<std::string> bin_dir_variable;
  // Units this device does not have installed at all.
  std::vector<std::string> missing_units;
  // Units whose service takes this many seconds to stop after SIGTERM.
  std::map<std::string, int> stop_seconds;
  // keelhub's unit type: "notify" waits for it to say it is ready, "simple"
  // counts it started once it runs.
  std::string keelhub_type = "notify";
  // keelhub's unit as a device has it: these [Service] lines (Restart=,
  // WatchdogSec=, ...). Unset: the test unit, with none of them. Every unit
  // keeps systemd's default start limit, as on a device.
  std::optional<std::string> keelhub_service_lines;
  // Whether the device's target wants keelhub, as it wants the other units.
  // A unit that nothing wants (one started by hand) is unloaded by systemd
  // once stopped, and then reports its watchdog as "infinity".
  bool keelhub_wanted = true;
  // More [Service] lines for units other than keelhub ("TimeoutStartSec=infinity\n").
  std::map<std::string, std::string> service_lines;
  // Units besides the device's own, by name with their whole text (a unit
  // that requires keelhub, a socket that activates it): written, and
  // started with the device's units.
  std::map<std::string, std::string> extra_units;
};

// What systemd reports of one unit. Times are CLOCK_MONOTONIC microseconds.
struct UnitState {
  std::string active_state;  // "active", "inactive", "failed", ...
  std::string sub_state;
  std::string result;
  std::string status_text;  // "build new" from a running service binary
  long main_pid = 0;
  int exec_main_status = 0;
  long long active_enter = 0;     // became active
  long long active_exit = 0;      // began to stop
  long long inactive_exit = 0;    // began to start
  long long exec_main_start = 0;  // its main process started
  long long exec_main_exit = 0;   // its main process ended
};

struct ProgressLine {
  long long arrived = 0;  // CLOCK_MONOTONIC microseconds, when keelhub read it
  std::string text;
};

// One run of the updater as keelhub recorded it.
struct UpdaterRun {
  std::string id;  // keelhub's request
  std::vector<ProgressLine> progress;
  std::string error_report;  // its standard error
  std::string end;           // "exit 0", "signal 9"
  long long ended = 0;       // CLOCK_MONOTONIC microseconds, when keelhub reaped it
};

class TestDevice {
 public:
  // Copies the updater under test into the container.
  explicit TestDevice(const SystemdContainer& container);

  // Stops everything of the last scenario, installs the old build of every
  // binary into a fresh bin dir and starts the units; throws if a unit does
  // not come up.
  void reset(const DeviceSetup& setup);

  // The bin dir inside the container, absolute.
  [[nodiscard]] const std::filesystem::path& bin_dir() const { return bin_dir_; }
  // The bin dir as the host reaches it.
  [[nodiscard]] std::filesystem::path host_bin_dir() const { return container_.host_path(bin_dir_); }
  // Which build is installed for `binary`, as it reports itself; empty when
  // none is there or it does not run.
  [[nodiscard]] std::string installed_build(const std::string& binary) const;
  // Every name in the bin dir, sorted.
  [[nodiscard]] std::vector<std::string> bin_dir_entries() const;

  [[nodiscard]] UnitState unit(const std::string& unit) const;
  // Asks again until `unit` is active on `build` (true) or `seconds` pass.
  bool wait_until_running(const std::string& unit, Build build, int seconds = 20) const;
  // The transient units systemd-run has queued since the last reset.
  [[nodiscard]] std::vector<std::string> job_units() const;
  // Asks again until the job unit has finished (true) or `seconds` pass.
  bool wait_until_finished(const std::string& job_unit, int seconds = 20) const;

  // Has keelhub start the updater with `args` (and `env` over its own
  // environment) and returns as soon as keelhub has recorded its end.
  UpdaterRun run_updater(const std::vector<std::string>& args, const std::vector<std::string>& env = {});
  // Whether keelhub has finished its work after `run` (reporting its result).
  [[nodiscard]] bool result_reported(const UpdaterRun& run) const;
  // The same, with the updater under strace, which writes what `strace_args`
  // ask for into the file `trace` (a path inside the container).
  UpdaterRun run_updater_under_strace(const std::vector<std::string>& strace_args, const std::filesystem::path& trace,
                                      const std::vector<std::string>& args);

  ProcessResult systemctl(const std::vector<std::string>& args) const;

 private:
  void stop_everything() const;
  void install_old_builds() const;
  // Writes the units the setup wants and returns their names.
  std::vector<std::string> write_units(const DeviceSetup& setup);
  // Hands keelhub a request to run `program` and waits for its record.
  UpdaterRun run_through_keelhub(const std::string& program, const std::vector<std::string>& args,
                                 const std::vector<std::string>& env);

  const SystemdContainer& container_;
  std::filesystem::path bin_dir_;
  std::vector<std::string> extra_units_;  // the last scenario's
  int next_request_ = 1;
};

}  // namespace lumbra::testing

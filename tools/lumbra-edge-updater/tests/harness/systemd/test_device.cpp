#include "harness/systemd/test_device.hpp"

#include <algorithm>
#include <chrono>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "harness/text_helpers.hpp"

namespace lumbra::testing {
namespace {

namespace fs = std::filesystem;

// Paths inside the container.
const fs::path kDeviceRoot = "/srv/lumbra-device";  // keelhub's working directory
const fs::path kCurrentBinDir = kDeviceRoot / "current";
const fs::path kState = "/var/lib/lumbra-device";  // keelhub's requests and records
const fs::path kUpdater = "/opt/lumbra-device/lumbra-edge-updater-under-test";
const fs::path kDefaultBinDir = "/data/brightloom/bin";
const std::string kDeviceTarget = "lumbra-device.target";

// The units name their binaries through a link to the scenario's bin dir, so
// that no unit file has to spell an odd bin dir in systemd's own quoting.
// Type=notify: a start succeeds only once the binary has said it is ready, so
// a build that cannot start fails `systemctl start` as it would on a device.
std::string unit_file(const std::string& binary, const std::string& unit, const DeviceSetup& setup) {
  const std::string type = binary == "keelhub" ? setup.keelhub_type : "notify";
  const bool as_on_a_device = binary == "keelhub" && setup.keelhub_service_lines;
  // systemd's default start limit, as on a device: each scenario begins with
  // the failed state and start counts reset (stop_everything).
  std::string text = "[Unit]\nDescription=Lumbra test device: " + binary + "\n";
  text += "\n[Service]\nType=" + type + "\nExecStart=" + (kCurrentBinDir / binary).string() + "\n";
  if (binary == "keelhub") {
    text += "WorkingDirectory=" + kDeviceRoot.string() + "\nEnvironment=LUMBRA_DEVICE_STATE=" + kState.string() + "\n";
  }
  if (as_on_a_device) text += *setup.keelhub_service_lines;
  if (const auto lines = setup.service_lines.find(unit); lines != setup.service_lines.end()) text += lines->second;
  // The service still says which build it is, though it is not waited for.
  if (type != "notify") text += "NotifyAccess=main\n";
  if (const auto slow = setup.stop_seconds.find(unit); slow != setup.stop_seconds.end()) {
    text += "Environment=LUMBRA_DEVICE_STOP_SECONDS=" + std::to_string(slow->second) + "\n";
  }
  return text;
}

long long number_or_zero(const std::string& text) {
  try {
    return text.empty() ? 0 : std::stoll(text);
  } catch (const std::exception&) {
    return 0;
  }
}

template <typename Predicate>
bool poll_until(int seconds, Predicate done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

std::string trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

}  // namespace

fs::path build_path(Build build) {
  switch (build) {
    case Build::old_build: return LUMBRA_DEVICE_SERVICE_OLD;
    case Build::new_build: return LUMBRA_DEVICE_SERVICE_NEW;
    case Build::newer_build: return LUMBRA_DEVICE_SERVICE_NEWER;
    case Build::broken_build: return LUMBRA_DEVICE_SERVICE_BROKEN;
    case Build::crashing_build: return LUMBRA_DEVICE_SERVICE_CRASHING;
    case Build::unready_build: return LUMBRA_DEVICE_SERVICE_UNREADY;
  }
  return {};
}

std::string build_name(Build build) {
  switch (build) {
    case Build::old_build: return "old";
    case Build::new_build: return "new";
    case Build::newer_build: return "newer";
    case Build::broken_build: return "broken";
    case Build::crashing_build: return "crashing";
    case Build::unready_build: return "unready";
  }
  return {};
}

TestDevice::TestDevice(const SystemdContainer& container) : container_(container) {
  const fs::path updater = container_.host_path(kUpdater);
  fs::create_directories(updater.parent_path());
  fs::copy_file(tool_under_test_path(), updater, fs::copy_options::overwrite_existing);
  fs::permissions(updater, static_cast<fs::perms>(0755));
}

ProcessResult TestDevice::systemctl(const std::vector<std::string>& args) const {
  std::vector<std::string> command = {"systemctl"};
  command.insert(command.end(), args.begin(), args.end());
  return container_.run(command);
}

void TestDevice::stop_everything() const {
  // One at a time: a unit that the last scenario left out is not loaded, and
  // systemctl fails on it.
  (void)systemctl({"stop", "run-*.service"});
  for (const auto& [binary, unit] : kUnits) (void)systemctl({"stop", unit});
  for (const auto& unit : extra_units_) (void)systemctl({"stop", unit});
  // A scenario may have masked keelhub: its unit file a link to /dev/null.
  (void)systemctl({"unmask", "keelhub.service"});
  // Every unit's failed state and start count go, so that one scenario's
  // starts never count against the next one's start limit.
  (void)systemctl({"reset-failed"});
}

void TestDevice::install_old_builds() const {
  fs::create_directories(host_bin_dir());
  for (const auto& binary : kBinaries) {
    fs::copy_file(build_path(Build::old_build), host_bin_dir() / binary);
    fs::permissions(host_bin_dir() / binary, static_cast<fs::perms>(0755));
  }
  fs::create_directory_symlink(bin_dir_, container_.host_path(kCurrentBinDir));
}

std::vector<std::string> TestDevice::write_units(const DeviceSetup& setup) {
  const fs::path units = container_.host_path("/etc/systemd/system");
  std::vector<std::string> installed;
  for (const auto& unit : extra_units_) fs::remove(units / unit);
  extra_units_.clear();
  for (const auto& [unit, text] : setup.extra_units) {
    write_file(units / unit, text);
    extra_units_.push_back(unit);
  }
  for (const auto& [binary, unit] : kUnits) {
    const bool missing =
        std::find(setup.missing_units.begin(), setup.missing_units.end(), unit) != setup.missing_units.end();
    if (missing) {
      fs::remove(units / unit);
    } else {
      write_file(units / unit, unit_file(binary, unit, setup));
      installed.push_back(unit);
    }
  }
  // The device's target wants every unit (keelhub unless the setup says
  // otherwise), as an enabled unit is wanted on a device. Without it systemd
  // unloads a stopped unit, and forgets when it stopped and started.
  std::string target = "[Unit]\nDescription=Lumbra test device\nWants=";
  for (const auto& unit : installed) {
    if (unit != "keelhub.service" || setup.keelhub_wanted) target += unit + " ";
  }
  write_file(units / kDeviceTarget, target + "\n");
  const ProcessResult reloaded = systemctl({"daemon-reload"});
  if (reloaded.exit_code != 0) throw std::runtime_error("systemctl daemon-reload failed: " + reloaded.err);
  return installed;
}

void TestDevice::reset(const DeviceSetup& setup) {
  stop_everything();
  for (const fs::path& inside : {kState, kDeviceRoot, kDefaultBinDir.parent_path()}) {
    fs::remove_all(container_.host_path(inside));
  }
  fs::create_directories(container_.host_path(kState));
  fs::create_directories(container_.host_path(kDeviceRoot));
  bin_dir_ = setup.bin_dir_variable ? (kDeviceRoot / *setup.bin_dir_variable).lexically_normal() : kDefaultBinDir;
  install_old_builds();
  std::vector<std::string> start = {"start", kDeviceTarget};
  for (const auto& unit : write_units(setup)) start.push_back(unit);
  // The extra units first: a socket refuses to start while its service
  // runs, and a unit that requires keelhub starts it anyway.
  if (!extra_units_.empty()) {
    std::vector<std::string> extras = {"start"};
    extras.insert(extras.end(), extra_units_.begin(), extra_units_.end());
    const ProcessResult started = systemctl(extras);
    if (started.exit_code != 0) throw std::runtime_error("the scenario's units did not start: " + started.err);
  }
  const ProcessResult started = systemctl(start);
  if (started.exit_code != 0) throw std::runtime_error("the device's units did not start: " + started.err);
}

std::string TestDevice::installed_build(const std::string& binary) const {
  const fs::path path = host_bin_dir() / binary;
  if (!fs::exists(path)) return "";
  const ProcessResult reported = run_process(path.string(), {"--build"});
  return reported.exit_code == 0 ? trimmed(reported.out) : "";
}

std::vector<std::string> TestDevice::bin_dir_entries() const {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(host_bin_dir())) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

UnitState TestDevice::unit(const std::string& unit) const {
  const ProcessResult shown = systemctl({"show",
                                         "-p",
                                         "ActiveState",
                                         "-p",
                                         "SubState",
                                         "-p",
                                         "Result",
                                         "-p",
                                         "StatusText",
                                         "-p",
                                         "MainPID",
                                         "-p",
                                         "ExecMainStatus",
                                         "-p",
                                         "ActiveEnterTimestampMonotonic",
                                         "-p",
                                         "ActiveExitTimestampMonotonic",
                                         "-p",
                                         "InactiveExitTimestampMonotonic",
                                         "-p",
                                         "ExecMainStartTimestampMonotonic",
                                         "-p",
                                         "ExecMainExitTimestampMonotonic",
                                         unit});
  std::map<std::string, std::string> values;
  for (const auto& line : lines_of(shown.out)) {
    const auto equals = line.find('=');
    if (equals != std::string::npos) values[line.substr(0, equals)] = line.substr(equals + 1);
  }
  UnitState state;
  state.active_state = values["ActiveState"];
  state.sub_state = values["SubState"];
  state.result = values["Result"];
  state.status_text = values["StatusText"];
  state.main_pid = static_cast<long>(number_or_zero(values["MainPID"]));
  state.exec_main_status = static_cast<int>(number_or_zero(values["ExecMainStatus"]));
  state.active_enter = number_or_zero(values["ActiveEnterTimestampMonotonic"]);
  state.active_exit = number_or_zero(values["ActiveExitTimestampMonotonic"]);
  state.inactive_exit = number_or_zero(values["InactiveExitTimestampMonotonic"]);
  state.exec_main_start = number_or_zero(values["ExecMainStartTimestampMonotonic"]);
  state.exec_main_exit = number_or_zero(values["ExecMainExitTimestampMonotonic"]);
  return state;
}

bool TestDevice::wait_until_running(const std::string& unit_name, Build build, int seconds) const {
  return poll_until(seconds, [&] {
    const UnitState state = unit(unit_name);
    return state.active_state == "active" && state.status_text == "build " + build_name(build);
  });
}

std::vector<std::string> TestDevice::job_units() const {
  const ProcessResult listed = systemctl({"list-units", "--all", "--plain", "--no-legend", "run-*.service"});
  std::vector<std::string> units;
  for (const auto& line : lines_of(listed.out)) {
    const std::string name = line.substr(0, line.find(' '));
    if (!name.empty()) units.push_back(name);
  }
  return units;
}

bool TestDevice::wait_until_finished(const std::string& job_unit, int seconds) const {
  return poll_until(seconds, [&] {
    const UnitState state = unit(job_unit);
    return state.active_state == "failed" || state.active_state == "inactive" ||
           (state.active_state == "active" && state.sub_state == "exited");
  });
}

UpdaterRun TestDevice::run_updater(const std::vector<std::string>& args, const std::vector<std::string>& env) {
  return run_through_keelhub(kUpdater.string(), args, env);
}

bool TestDevice::result_reported(const UpdaterRun& run) const {
  return fs::exists(container_.host_path(kState) / (run.id + ".reported"));
}

UpdaterRun TestDevice::run_updater_under_strace(const std::vector<std::string>& strace_args, const fs::path& trace,
                                                const std::vector<std::string>& args) {
  std::vector<std::string> traced = {"-o", trace.string()};
  traced.insert(traced.end(), strace_args.begin(), strace_args.end());
  traced.push_back(kUpdater.string());
  traced.insert(traced.end(), args.begin(), args.end());
  return run_through_keelhub("/usr/bin/strace", traced, {});
}

UpdaterRun TestDevice::run_through_keelhub(const std::string& program, const std::vector<std::string>& args,
                                           const std::vector<std::string>& env) {
  const std::string id = std::to_string(next_request_++);
  std::string request = "id " + id + "\nprogram " + program + "\n";
  for (const auto& arg : args) request += "arg " + arg + "\n";
  for (const auto& setting : env) request += "env " + setting + "\n";
  const fs::path state = container_.host_path(kState);
  write_file(state / "request.part", request);
  fs::rename(state / "request.part", state / "request");

  const fs::path end = state / (id + ".end");
  if (!poll_until(120, [&] { return fs::exists(end); })) {
    throw std::runtime_error("keelhub recorded no end of updater run " + id + "; keelhub is " +
                             unit("keelhub.service").active_state);
  }
  UpdaterRun run;
  run.id = id;
  std::istringstream end_record(read_file(end));
  end_record >> run.ended;
  std::getline(end_record >> std::ws, run.end);
  for (const auto& line : lines_of(read_file(state / (id + ".progress")))) {
    const auto space = line.find(' ');
    run.progress.push_back({number_or_zero(line.substr(0, space)), line.substr(space + 1)});
  }
  run.error_report = read_file(state / (id + ".stderr"));
  return run;
}

}  // namespace lumbra::testing

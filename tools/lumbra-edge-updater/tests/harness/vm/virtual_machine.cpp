/*
 * Runs a virtual machine by way of bash scripts: one checks the host, one packs the guest's script
 * and files into an initramfs, one boots it. run_vm takes the last two in order, since the boot
 * needs the packed image, and then reads the guest's vm-status from the results directory. A
 * script that fails or a status that is incomplete ends the run early with a text in `failure`,
 * and `finished` stays unset by run_vm.
 */
#include "harness/vm/virtual_machine.hpp"

#include <chrono>
#include <fstream>
#include <map>

#include "harness/process.hpp"

namespace lumbra::testing {
namespace {

namespace fs = std::filesystem;

const fs::path kScripts = LUMBRA_VM_SCRIPTS_DIR;

ProcessResult run_script(const std::string& script, const std::vector<std::string>& args, int timeout_seconds) {
  // The script is an argument to bash, so it needs no executable bit.
  std::vector<std::string> script_args = {(kScripts / script).string()};
  script_args.insert(script_args.end(), args.begin(), args.end());
  RunOptions options;
  options.timeout_seconds = timeout_seconds;
  return run_process("/bin/bash", script_args, options);
}

std::vector<std::string> initramfs_args(const VmSetup& setup, const fs::path& initramfs) {
  std::vector<std::string> args = {arch_name(setup.arch), initramfs.string(), setup.guest_script.string()};
  for (const auto& file : setup.files) args.insert(args.end(), {"--file", file.host.string(), file.guest});
  for (const auto& [name, value] : setup.env) args.insert(args.end(), {"--env", name + "=" + value});
  return args;
}

std::vector<std::string> boot_args(const VmSetup& setup, const fs::path& initramfs, const fs::path& run_dir) {
  std::vector<std::string> args = {arch_name(setup.arch), initramfs.string(), run_dir.string(), "--timeout",
                                   std::to_string(setup.timeout_seconds)};
  for (const auto& disk : setup.disks) {
    // A disk with a write log takes another option with one more value, the log's path.
    if (disk.write_log) {
      args.insert(args.end(), {"--logged-disk", disk.name, disk.image.string(), disk.write_log->string()});
    } else {
      args.insert(args.end(), {"--disk", disk.name, disk.image.string()});
    }
  }
  for (const auto& forward : setup.forwards) {
    // Guest port first: guest 443 on host 8443 becomes "--forward 443 8443".
    args.insert(args.end(), {"--forward", std::to_string(forward.guest_port), std::to_string(forward.host_port)});
  }
  return args;
}

// The NAME=VALUE lines of the guest's vm-status file.
std::map<std::string, std::string> read_status(const fs::path& path) {
  std::map<std::string, std::string> values;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    // Splits at the first '=', so "a=b=c" maps a to "b=c". Lines without one are dropped, a
    // repeated name keeps its last value, and a file that cannot be opened gives an empty map.
    const auto equals = line.find('=');
    if (equals != std::string::npos) values[line.substr(0, equals)] = line.substr(equals + 1);
  }
  return values;
}

std::string failure_of(const std::string& step, const ProcessResult& result) {
  // A signal takes precedence over the exit code, as in "boot.sh failed (signal 9):".
  return step + " failed (" +
         (result.signal != 0 ? "signal " + std::to_string(result.signal) : "exit " + std::to_string(result.exit_code)) +
         "):\n" + result.err;
}

}  // namespace

std::string arch_name(GuestArch arch) { return arch == GuestArch::arm64 ? "arm64" : "amd64"; }

std::optional<std::string> vm_unmet_needs(GuestArch arch) {
  const ProcessResult result = run_script("check.sh", {arch_name(arch)}, 30);
  if (result.exit_code == 0) return std::nullopt;
  // The script's standard output is the preferred reason; standard error stands in when that is
  // empty.
  return result.out.empty() ? result.err : result.out;
}

VmRun run_vm(const VmSetup& setup, const fs::path& run_dir) {
  VmRun run;
  run.results = run_dir / "results";
  run.console = run_dir / "console.log";
  fs::create_directories(run_dir);
  const fs::path initramfs = run_dir / "initramfs.cpio";
  const ProcessResult built = run_script("make-initramfs.sh", initramfs_args(setup, initramfs), 120);
  if (built.exit_code != 0) {
    run.failure = failure_of("make-initramfs.sh", built);
    return run;
  }

  const auto started = std::chrono::steady_clock::now();
  // boot.sh kills the VM at the setup's timeout; this one is for boot.sh.
  const ProcessResult booted = run_script("boot.sh", boot_args(setup, initramfs, run_dir), setup.timeout_seconds + 60);
  // Set before the exit code is looked at, so a failed boot has its duration too.
  run.wall_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  if (booted.exit_code != 0) {
    run.failure = failure_of("boot.sh", booted);
    return run;
  }

  const auto status = read_status(run.results / "vm-status");
  // at() throws for a missing name, and stoi and stod for text that is no number; all land in the
  // catch below. Values read before the throw stay in `run`, so check `finished` before using
  // them.
  try {
    run.script_status = std::stoi(status.at("script_status"));
    run.boot_seconds = std::stod(status.at("boot_seconds"));
    run.script_seconds = std::stod(status.at("script_seconds"));
  } catch (const std::exception&) {
    run.failure = "the guest's vm-status is incomplete: " + read_file(run.results / "vm-status");
    return run;
  }
  // Says that the guest reported back, not that its script succeeded: a non-zero script_status
  // gets here too.
  run.finished = true;
  return run;
}

void make_sparse_file(const fs::path& path, std::uintmax_t size) {
  // resize_file needs an existing file; growing an empty one leaves a hole that reads as zeros
  // and, where the file system supports it, takes up no blocks.
  write_file(path, "");
  fs::resize_file(path, size);
}

std::string debugfs(const fs::path& image, const std::string& request) {
  // Without -w, debugfs opens the image read-only. The exit code and standard error are dropped,
  // so a caller has to judge a request by its output.
  return run_process("debugfs", {"-R", request, image.string()}).out;
}

}  // namespace lumbra::testing

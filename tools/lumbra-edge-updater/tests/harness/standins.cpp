#include "harness/standins.hpp"

#include <chrono>
#include <stdexcept>
#include <string_view>
#include <thread>
#include <utility>

namespace lumbra::testing {

Standins::Standins(const std::filesystem::path& root, const std::vector<std::string>& names)
    : folder_(root / "standins"), log_(root / "standin-calls.log"), hold_dir_(root / "standin-hold") {
  std::filesystem::create_directories(folder_);
  std::filesystem::create_directories(hold_dir_);
  for (const auto& name : names)
    std::filesystem::create_symlink(test_support_dir() / "standins" / "systemctl", folder_ / name);
}

void Standins::apply_to(Environment& env) const {
  env.prepend_path(folder_);
  env.set("LUMBRA_STANDIN_LOG", log_.string());
}

Calls Standins::calls() const {
  const std::string text = read_file(log_);
  std::vector<std::string> fields;
  for (std::size_t start = 0; start < text.size();) {
    const auto end = text.find('\0', start);
    if (end == std::string::npos) throw std::runtime_error("stand-in log ends inside a field");
    fields.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  Calls result;
  for (std::size_t i = 0; i < fields.size();) {
    const auto count = std::stoul(fields[i]);
    if (i + 2 + count > fields.size()) throw std::runtime_error("stand-in log ends inside a call");
    const auto first = fields.begin() + static_cast<std::ptrdiff_t>(i + 1);
    result.emplace_back(first, first + static_cast<std::ptrdiff_t>(count + 1));
    i += count + 2;
  }
  return result;
}

void Standins::fail(Environment& env, const StandinFailure& failure) {
  env.set("LUMBRA_STANDIN_FAIL_ON", failure.on)
      .set("LUMBRA_STANDIN_STDERR", failure.stderr_text)
      .set("LUMBRA_STANDIN_EXIT", std::to_string(failure.exit_code))
      .set("LUMBRA_STANDIN_SIGNAL", failure.signal);
}

void Standins::hold(Environment& env, const std::string& on, int after) const {
  env.set("LUMBRA_STANDIN_HOLD_ON", on);
  env.set("LUMBRA_STANDIN_HOLD_DIR", hold_dir_.string());
  env.set("LUMBRA_STANDIN_HOLD_AFTER", std::to_string(after));
}

bool Standins::held() const {
  for (int i = 0; i < 500; ++i) {
    if (std::filesystem::exists(hold_dir_ / "held")) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

void Standins::release() const { write_file(hold_dir_ / "release", ""); }

void Standins::clear() const {
  std::filesystem::remove(log_);
  std::filesystem::remove(hold_dir_ / "held");
  std::filesystem::remove(hold_dir_ / "release");
  std::filesystem::remove(hold_dir_ / "count");
}

std::string as_transient_service_runs_it(std::string_view argument) {
  std::string result;
  for (std::size_t i = 0; i < argument.size(); ++i) {
    if (argument[i] != '$' || i + 1 == argument.size()) {
      result += argument[i];
    } else if (argument[i + 1] == '$') {
      result += '$';
      ++i;
    } else if (const auto close = argument.find('}', i + 2);
               argument[i + 1] == '{' && close != std::string_view::npos) {
      i = close;  // a variable the job does not have: nothing
    } else {
      result += '$';
    }
  }
  return result;
}

QueuedJobRun run_queued_job(const std::vector<std::string>& systemd_run_call, const std::filesystem::path& root,
                            Environment env) {
  // systemd-run --no-block --remain-after-exit --description=... /bin/bash -c SCRIPT NAME ARGS...
  if (systemd_run_call.size() < 7 || systemd_run_call[5] != "-c") throw std::runtime_error("not a queued job call");
  const Standins job_tools(root, {"sleep", "systemctl", "busctl"});
  RunOptions options;
  options.env = std::move(env);
  job_tools.apply_to(options.env);
  std::vector<std::string> args;
  for (std::size_t i = 5; i < systemd_run_call.size(); ++i) {
    args.push_back(as_transient_service_runs_it(systemd_run_call[i]));
  }
  ProcessResult result = run_process(systemd_run_call[4], args, options);
  return {std::move(result), job_tools.calls()};
}

}  // namespace lumbra::testing

#include "harness/standins.hpp"

#include <chrono>
#include <stdexcept>
#include <thread>
#include <utility>

namespace lumbra::testing {

namespace {

// The stand-in that answers to `name`: busctl asks systemctl's about the unit it plays.
std::filesystem::path standin_for(const std::string& name) {
  return test_support_dir() / "standins" / (name == "busctl" ? "systemctl" : name);
}

}  // namespace

Calls calls_in_log(const std::filesystem::path& log) {
  // The log is a run of fields that each end in a null byte, so arguments may be empty or contain
  // spaces and newlines.
  const std::string text = read_file(log);
  std::vector<std::string> fields;
  for (std::size_t start = 0; start < text.size();) {
    const auto end = text.find('\0', start);
    if (end == std::string::npos) throw std::runtime_error("stand-in log ends inside a field: " + log.string());
    fields.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  Calls result;
  // A call is an argument count, the program name and that many arguments. The fields "2",
  // "systemctl", "stop", "x.service" give count 2: three fields from index 1 are copied, and i
  // moves on by 4.
  for (std::size_t i = 0; i < fields.size();) {
    const auto count = std::stoul(fields[i]);
    if (i + 2 + count > fields.size()) throw std::runtime_error("stand-in log ends inside a call: " + log.string());
    const auto first = fields.begin() + static_cast<std::ptrdiff_t>(i + 1);
    result.emplace_back(first, first + static_cast<std::ptrdiff_t>(count + 1));
    i += count + 2;
  }
  return result;
}

// Missing folders are created, `root` included. create_symlink throws if a link is already there,
// so a root serves one Standins object.
Standins::Standins(const std::filesystem::path& root, const std::vector<std::string>& names)
    : folder_(root / "standins"), log_(root / "standin-calls.log"), hold_dir_(root / "standin-hold") {
  std::filesystem::create_directories(folder_);
  std::filesystem::create_directories(hold_dir_);
  // Each stand-in sources it from its own folder.
  std::filesystem::create_symlink(test_support_dir() / "standins" / "calls.sh", folder_ / "calls.sh");
  for (const auto& name : names) std::filesystem::create_symlink(standin_for(name), folder_ / name);
}

void Standins::apply_to(Environment& env) const {
  env.prepend_path(folder_);
  env.set("LUMBRA_STANDIN_LOG", log_.string());
}

Calls Standins::calls() const { return calls_in_log(log_); }

Calls Standins::queued_jobs() const { return calls_in_log(log_.string() + ".jobs"); }

// The four values are set together, so a second call replaces the first failure.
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

// Checks up to 500 times, 10 milliseconds apart, so it gives up after about 5 seconds.
bool Standins::held() const {
  for (int i = 0; i < 500; ++i) {
    if (std::filesystem::exists(hold_dir_ / "held")) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

void Standins::release() const { write_file(hold_dir_ / "release", ""); }

// Removing a file that does not exist is no error. A leftover "held" would make the next held()
// return true too early.
void Standins::clear() const {
  std::filesystem::remove(log_);
  std::filesystem::remove(log_.string() + ".jobs");
  std::filesystem::remove(hold_dir_ / "held");
  std::filesystem::remove(hold_dir_ / "release");
  std::filesystem::remove(hold_dir_ / "count");
}

QueuedJobRun run_queued_job(const std::vector<std::string>& job, const std::filesystem::path& root, Environment env) {
  if (job.empty()) throw std::runtime_error("a queued job without a program");
  const Standins job_tools(root, {"sleep", "systemctl", "busctl"});
  RunOptions options;
  options.env = std::move(env);
  job_tools.apply_to(options.env);
  ProcessResult result = run_process(job.front(), {job.begin() + 1, job.end()}, options);
  return {std::move(result), job_tools.calls()};
}

}  // namespace lumbra::testing

#include "harness/sandbox.hpp"

namespace lumbra::testing {

namespace fs = std::filesystem;

namespace {

// Removes what the machine running the tests may have set that would change
// how the tool downloads, reports or colours its output.
void shut_out_the_machine(Environment& env) {
  for (const char* proxy : {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy", "ALL_PROXY", "all_proxy",
                            "NO_PROXY", "no_proxy", "REQUEST_METHOD"}) {
    env.unset(proxy);
  }
  for (const char* setting : {"LUMBRA_FIRMWARE_BASE_URL", "LUMBRA_EDGE_UPDATER_PROGRESS_JSONL", "CLICOLOR_FORCE"}) {
    env.unset(setting);
  }
  // The tool must never read them; a test that shows so sets them itself.
  for (const char* trust_store : {"SSL_CERT_FILE", "SSL_CERT_DIR", "CURL_CA_BUNDLE"}) env.unset(trust_store);
}

}  // namespace

Sandbox::Sandbox() : bin_dir_(root_.path() / "bin"), standins_(root_.path(), {"systemctl", "systemd-run"}) {
  fs::create_directories(bin_dir_);
  reset_environment();
}

void Sandbox::use_bin_dir(const fs::path& dir) {
  bin_dir_ = dir;
  environment_.set("BRIGHTLOOM_BIN_DIR", bin_dir_.string());
}

void Sandbox::reset_environment() {
  environment_ = Environment::inherited();
  shut_out_the_machine(environment_);
  environment_.set("BRIGHTLOOM_BIN_DIR", bin_dir_.string());
  standins_.apply_to(environment_);
}

RunOptions Sandbox::run_options() const {
  RunOptions options;
  options.env = environment_;
  return options;
}

void Sandbox::hide_programs() {
  const fs::path empty = root_.path() / "nothing-on-path";
  fs::create_directories(empty);
  environment_.set("PATH", empty.string());
}

QueuedJobRun Sandbox::run_queued_job(const std::vector<std::string>& job) {
  return lumbra::testing::run_queued_job(job, root_.path() / ("job-" + std::to_string(++jobs_run_)), environment_);
}

}  // namespace lumbra::testing

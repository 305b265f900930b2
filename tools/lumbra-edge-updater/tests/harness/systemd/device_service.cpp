// A service binary of the test device, built several times: an "old", a
// "new" and a "newer" build, and builds that do not stay up. Every unit of
// the device runs it under the name of the binary it stands for.
//
//   NAME --build   prints which build this is
//   NAME           runs as a Type=notify service: tells systemd it is ready,
//                  with "build {build}" as its status, keeps its watchdog
//                  (when the unit has one) and runs until SIGTERM (and
//                  $LUMBRA_DEVICE_STOP_SECONDS more, when that is set)
//
// The builds that do not stay up:
//   broken    exits with status 1 at once
//   crashing  says it is ready, never keeps the watchdog, and aborts
//             $LUMBRA_DEVICE_CRASH_SECONDS after its start (without it, runs
//             until a watchdog or SIGTERM ends it)
//   unready   never says it is ready
//
// As keelhub it also does what keelhub does for an update: when a request
// appears in $LUMBRA_DEVICE_STATE it starts the updater as its own child with
// LUMBRA_EDGE_UPDATER_PROGRESS_JSONL=1, reads the progress as each line is
// written, and records each line with the time it arrived, then the
// updater's end and its time. Times are CLOCK_MONOTONIC in microseconds, the
// clock of systemd's *TimestampMonotonic properties.
//
// A request is a text file, one item a line: "id ID", "program PATH", then
// any "arg TEXT" and "env NAME=VALUE" lines. The record of request ID:
// ID.progress ("MICROSECONDS LINE" a line), ID.stderr and, once the updater
// has ended, ID.end ("MICROSECONDS exit CODE" or "MICROSECONDS signal N").
//
// Like a real keelhub it has work to do once a run has ended, such as
// reporting the result to whoever asked for the update: about 3 s, beside
// the next request, after which it writes ID.reported ("MICROSECONDS"). It
// finishes that work before it stops on SIGTERM; only a harder kill loses it.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stddef.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

extern char** environ;

namespace {

constexpr const char* kBuild = LUMBRA_DEVICE_BUILD;

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  [[nodiscard]] int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

long long monotonic_microseconds() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<long long>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}

// The sd_notify protocol: one datagram to $NOTIFY_SOCKET ("@" for the
// abstract namespace).
bool notify_systemd(const std::string& message) {
  const char* path = std::getenv("NOTIFY_SOCKET");
  if (path == nullptr) return false;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::size_t length = std::strlen(path);
  if (length == 0 || length >= sizeof address.sun_path) return false;
  std::memcpy(address.sun_path, path, length);
  if (address.sun_path[0] == '@') address.sun_path[0] = '\0';
  const Fd socket_fd(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  const auto size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + length);
  return sendto(socket_fd.get(), message.data(), message.size(), 0, reinterpret_cast<const sockaddr*>(&address),
                size) == static_cast<ssize_t>(message.size());
}

void write_whole(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t written = write(fd, text.data(), text.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(written));
  }
}

// Written under a temporary name and renamed, so a reader never sees half.
void write_file_atomically(const std::string& path, const std::string& text) {
  const std::string temporary = path + ".part";
  {
    const Fd file(open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    write_whole(file.get(), text);
  }
  std::rename(temporary.c_str(), path.c_str());
}

struct UpdateRequest {
  std::string id;
  std::string program;
  std::vector<std::string> args;
  std::vector<std::string> env;  // NAME=VALUE, over keelhub's own
};

UpdateRequest parse_request(std::istream& text) {
  UpdateRequest request;
  std::string line;
  while (std::getline(text, line)) {
    const auto space = line.find(' ');
    const std::string key = line.substr(0, space);
    const std::string value = space == std::string::npos ? "" : line.substr(space + 1);
    if (key == "id") request.id = value;
    if (key == "program") request.program = value;
    if (key == "arg") request.args.push_back(value);
    if (key == "env") request.env.push_back(value);
  }
  return request;
}

// keelhub's environment with the request's settings over it, and JSON Lines
// progress switched on, as keelhub starts the updater on a device.
std::vector<std::string> updater_environment(const UpdateRequest& request) {
  std::vector<std::string> settings = request.env;
  settings.emplace_back("LUMBRA_EDGE_UPDATER_PROGRESS_JSONL=1");
  std::vector<std::string> result;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view inherited(*entry);
    const std::string_view name = inherited.substr(0, inherited.find('='));
    bool overridden = false;
    for (const auto& setting : settings) overridden = overridden || setting.starts_with(std::string(name) + "=");
    if (!overridden) result.emplace_back(inherited);
  }
  result.insert(result.end(), settings.begin(), settings.end());
  return result;
}

std::vector<char*> c_strings(std::vector<std::string>& strings) {
  std::vector<char*> pointers;
  for (auto& text : strings) pointers.push_back(text.data());
  pointers.push_back(nullptr);
  return pointers;
}

// The updater as keelhub's child: standard input from /dev/null, standard
// output into `output`, standard error into `error_file`, and no signal
// blocked (keelhub itself blocks SIGTERM to wait for it).
pid_t start_updater(const UpdateRequest& request, int output, int error_file) {
  std::vector<std::string> argv = {request.program};
  argv.insert(argv.end(), request.args.begin(), request.args.end());
  std::vector<std::string> envp = updater_environment(request);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, output, 1);
  posix_spawn_file_actions_adddup2(&actions, error_file, 2);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK);
  pid_t pid = -1;
  const int error =
      posix_spawn(&pid, request.program.c_str(), &actions, &attributes, c_strings(argv).data(), c_strings(envp).data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (error != 0) {
    write_whole(error_file, "keelhub: cannot start " + request.program + ": " + std::strerror(error) + "\n");
    return -1;
  }
  return pid;
}

// Records each complete line of `output` the moment it arrives, until the
// updater closes it.
void record_progress(int output, int progress_file) {
  std::string pending;
  char buffer[4096];
  for (;;) {
    const ssize_t got = read(output, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    const long long arrived = monotonic_microseconds();
    pending.append(buffer, static_cast<std::size_t>(got));
    for (auto end = pending.find('\n'); end != std::string::npos; end = pending.find('\n')) {
      write_whole(progress_file, std::to_string(arrived) + " " + pending.substr(0, end) + "\n");
      pending.erase(0, end + 1);
    }
  }
  if (!pending.empty()) write_whole(progress_file, std::to_string(monotonic_microseconds()) + " " + pending + "\n");
}

std::string end_of(int status) {
  if (WIFEXITED(status)) return "exit " + std::to_string(WEXITSTATUS(status));
  return "signal " + std::to_string(WTERMSIG(status));
}

// Reports the result of the run recorded under `record`.
void report_result(const std::string& record) {
  constexpr unsigned kReportSeconds = 3;
  sleep(kReportSeconds);
  write_file_atomically(record + ".reported", std::to_string(monotonic_microseconds()) + "\n");
}

void run_update(const std::string& state, const UpdateRequest& request) {
  const std::string record = state + "/" + request.id;
  int pipe_ends[2];
  if (pipe2(pipe_ends, O_CLOEXEC) != 0) return;
  const Fd read_end(pipe_ends[0]);
  Fd write_end(pipe_ends[1]);
  const Fd error_file(open((record + ".stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  const Fd progress_file(open((record + ".progress").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  const pid_t pid = start_updater(request, write_end.get(), error_file.get());
  // Only the updater may hold the write end, or its end never shows.
  write_end.reset();
  if (pid < 0) {
    write_file_atomically(record + ".end", std::to_string(monotonic_microseconds()) + " exit 127\n");
    return;
  }
  record_progress(read_end.get(), progress_file.get());
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  const long long ended = monotonic_microseconds();
  write_file_atomically(record + ".end", std::to_string(ended) + " " + end_of(status) + "\n");
}

// Takes the pending request, if there is one.
bool take_request(const std::string& state, UpdateRequest& request) {
  const std::string path = state + "/request";
  std::ifstream file(path);
  if (!file) return false;
  request = parse_request(file);
  std::remove(path.c_str());
  return !request.id.empty() && !request.program.empty();
}

sigset_t termination_signals() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  return signals;
}

// As a service with work to finish, it takes $LUMBRA_DEVICE_STOP_SECONDS to
// stop after SIGTERM.
int finish_work() {
  if (const char* seconds = std::getenv("LUMBRA_DEVICE_STOP_SECONDS")) sleep(static_cast<unsigned>(std::atoi(seconds)));
  return 0;
}

// Tells the watchdog, when the unit has one, that the service is alive, at
// most once a second.
void keep_watchdog(long long& last_kept) {
  if (std::getenv("WATCHDOG_USEC") == nullptr) return;
  const long long now = monotonic_microseconds();
  if (now - last_kept < 1000000) return;
  notify_systemd("WATCHDOG=1");
  last_kept = now;
}

// Until SIGTERM, looks for a request every 20 ms; then finishes reporting
// the runs it has served.
int serve_updates(const std::string& state) {
  const sigset_t signals = termination_signals();
  const timespec interval{0, 20 * 1000 * 1000};
  long long last_kept = 0;
  std::vector<std::thread> reports;
  while (sigtimedwait(&signals, nullptr, &interval) <= 0) {
    keep_watchdog(last_kept);
    UpdateRequest request;
    if (!take_request(state, request)) continue;
    run_update(state, request);
    reports.emplace_back(report_result, state + "/" + request.id);
  }
  for (std::thread& report : reports) report.join();
  return finish_work();
}

// Until SIGTERM, keeping the watchdog when `watchdog` says so.
int wait_for_termination(bool watchdog) {
  const sigset_t signals = termination_signals();
  const timespec interval{0, 200 * 1000 * 1000};
  long long last_kept = 0;
  for (;;) {
    if (sigtimedwait(&signals, nullptr, &interval) > 0) return finish_work();
    if (watchdog) keep_watchdog(last_kept);
  }
}

// A build that says it is ready and crashes later, or never keeps its
// watchdog.
int crash_later() {
  const char* seconds = std::getenv("LUMBRA_DEVICE_CRASH_SECONDS");
  if (seconds == nullptr) return wait_for_termination(false);
  sleep(static_cast<unsigned>(std::atoi(seconds)));
  std::abort();
}

std::string name_of(const char* program) {
  const std::string_view path(program);
  return std::string(path.substr(path.rfind('/') + 1));
}

}  // namespace

int main(int argc, char** argv) {
  const std::string name = name_of(argv[0]);
  if (argc > 1 && std::string_view(argv[1]) == "--build") {
    std::printf("%s\n", kBuild);
    return 0;
  }
  if (std::string_view(kBuild) == "broken") {
    std::fprintf(stderr, "%s: this build cannot start\n", name.c_str());
    return 1;
  }
  const sigset_t signals = termination_signals();
  sigprocmask(SIG_BLOCK, &signals, nullptr);
  if (std::string_view(kBuild) == "unready") {
    notify_systemd("STATUS=build unready");
    return wait_for_termination(false);
  }
  notify_systemd(std::string("READY=1\nSTATUS=build ") + kBuild);
  if (std::string_view(kBuild) == "crashing") return crash_later();
  const char* state = std::getenv("LUMBRA_DEVICE_STATE");
  if (name == "keelhub" && state != nullptr) return serve_updates(state);
  return wait_for_termination(true);
}

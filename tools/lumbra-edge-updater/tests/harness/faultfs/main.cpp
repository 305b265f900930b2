// faultfs: a FUSE file system for the tests that mirrors a backing folder
// and fails chosen calls with a chosen errno.
//
//   faultfs BACKING_DIR MOUNT_POINT
//
// Prints "ready" once mounted, then answers the commands of
// control_commands.hpp on standard input until it ends (or SIGTERM), and
// unmounts. Requests and commands are served on one thread, so a command
// is in force for every request after its answer.
#include <fcntl.h>
#include <fuse_lowlevel.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "control_commands.hpp"
#include "passthrough.hpp"

namespace faultfs {
namespace {

bool write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t written = ::write(fd, text.data(), text.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    text.remove_prefix(static_cast<std::size_t>(written));
  }
  return true;
}

// Reads what standard input has and answers each whole line; false once it
// has ended.
bool answer_pending_commands(FaultTable& faults, std::string& pending) {
  char chunk[4096];
  const ssize_t count = ::read(STDIN_FILENO, chunk, sizeof chunk);
  if (count < 0) return errno == EINTR;
  if (count == 0) return false;
  pending.append(chunk, static_cast<std::size_t>(count));
  for (std::size_t end = pending.find('\n'); end != std::string::npos; end = pending.find('\n')) {
    const std::string answer = answer_command(faults, std::string_view(pending).substr(0, end)) + "\n";
    pending.erase(0, end + 1);
    if (!write_all(STDOUT_FILENO, answer)) return false;
  }
  return true;
}

// Reads and answers one request; false once the session is over (unmounted
// from outside, or the device failed).
bool serve_request(fuse_session* session, fuse_buf& request) {
  const int received = fuse_session_receive_buf(session, &request);
  if (received == -EINTR) return true;
  if (received <= 0) return false;
  fuse_session_process_buf(session, &request);
  return true;
}

bool request_waiting(fuse_session* session) {
  pollfd device{fuse_session_fd(session), POLLIN, 0};
  return poll(&device, 1, 0) > 0;
}

// fuse_session_loop, with standard input watched beside the device.
void serve(fuse_session* session, FaultTable& faults) {
  fuse_buf request{};
  std::string pending;
  while (!fuse_session_exited(session)) {
    pollfd watched[2] = {{fuse_session_fd(session), POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
    if (poll(watched, 2, -1) < 0) continue;  // EINTR: a signal may have ended the session
    if (watched[0].revents != 0 && !serve_request(session, request)) break;
    if (watched[1].revents != 0 && !answer_pending_commands(faults, pending)) {
      // The test is done. What it closed last is still queued here: the
      // release of a folder, whose handle only that release frees.
      while (request_waiting(session) && serve_request(session, request)) {
      }
      break;
    }
  }
  std::free(request.mem);
}

struct FuseDeleter {
  void operator()(fuse* handle) const { fuse_destroy(handle); }
};

// Unmounts when it goes away, before the handle is destroyed.
class Mount {
 public:
  Mount(fuse* handle, const char* mount_point) : handle_(handle), mounted_(fuse_mount(handle, mount_point) == 0) {}
  ~Mount() {
    if (mounted_) fuse_unmount(handle_);
  }
  Mount(const Mount&) = delete;
  Mount& operator=(const Mount&) = delete;
  [[nodiscard]] bool mounted() const { return mounted_; }

 private:
  fuse* handle_;
  bool mounted_;
};

class SignalHandlers {
 public:
  explicit SignalHandlers(fuse_session* session) : session_(session) { fuse_set_signal_handlers(session); }
  ~SignalHandlers() { fuse_remove_signal_handlers(session_); }
  SignalHandlers(const SignalHandlers&) = delete;
  SignalHandlers& operator=(const SignalHandlers&) = delete;

 private:
  fuse_session* session_;
};

int run(const char* backing_dir, const char* mount_point) {
  // Modes reach the backing folder as the caller asked for them; the
  // kernel has already applied the caller's umask.
  umask(0);
  // A test that went away must not kill us before we unmount.
  (void)std::signal(SIGPIPE, SIG_IGN);

  Mirror mirror(::open(backing_dir, O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (mirror.backing_fd < 0) {
    (void)std::fprintf(stderr, "faultfs: %s: %s\n", backing_dir, strerrordesc_np(errno));
    return 1;
  }
  // allow_other and default_permissions: a test may run its program as
  // another user, and the kernel then checks modes as on a disk.
  std::vector<std::string> arguments{"faultfs", "-o", "fsname=faultfs,subtype=faultfs,allow_other,default_permissions"};
  std::vector<char*> argv;
  argv.reserve(arguments.size());
  for (auto& argument : arguments) argv.push_back(argument.data());
  fuse_args args = FUSE_ARGS_INIT(static_cast<int>(argv.size()), argv.data());
  const fuse_operations operations = passthrough_operations();
  const std::unique_ptr<fuse, FuseDeleter> handle(fuse_new(&args, &operations, sizeof operations, &mirror));
  fuse_opt_free_args(&args);
  if (!handle) return 1;  // libfuse has said why
  const Mount mount(handle.get(), mount_point);
  if (!mount.mounted()) return 1;
  fuse_session* session = fuse_get_session(handle.get());
  const SignalHandlers handlers(session);

  if (!write_all(STDOUT_FILENO, "ready\n")) return 1;
  serve(session, mirror.faults);
  return 0;
}

}  // namespace
}  // namespace faultfs

int main(int argc, char** argv) {
  if (argc != 3) {
    (void)std::fprintf(stderr, "usage: faultfs BACKING_DIR MOUNT_POINT\n");
    return 2;
  }
  return faultfs::run(argv[1], argv[2]);
}

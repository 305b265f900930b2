// The body streams to disk as it arrives: memory does not grow with the
// firmware, nothing is named in the bin dir before the body has passed its
// checks, a failed or killed download leaves nothing, a full disk ends the
// download at once, and a file system that cannot make an unnamed file still
// gets its update, streamed into a partial file.
#include <gtest/gtest.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "harness/faulty_file_system.hpp"
#include "harness/process.hpp"
#include "harness/requirement.hpp"
#include "harness/servers.hpp"
#include "harness/update_sandbox.hpp"

namespace lumbra::testing {
namespace {

namespace fs = std::filesystem;
using Streaming = UpdateSandbox;

const std::string kElfMessage = "downloaded file does not look like an ELF binary (wrong URL or corrupt object)";

// The files `pid` has open, as /proc names them.
std::vector<std::string> open_files_of(pid_t pid) {
  std::vector<std::string> targets;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error)) {
    targets.push_back(fs::read_symlink(entry.path(), error).string());
  }
  return targets;
}

// The bytes free on the file system of `dir`.
std::uint64_t free_bytes(const fs::path& dir) {
  struct statvfs status {};
  EXPECT_EQ(statvfs(dir.c_str(), &status), 0);
  return static_cast<std::uint64_t>(status.f_bfree) * status.f_frsize;
}

// Peak resident memory of one update (KiB), as /usr/bin/time reports it.
long peak_memory_kib(const std::string& base_url, const Environment& environment) {
  const auto result = run_process(
      "/usr/bin/time", {"-f", "peak %M", tool_under_test_path(), "--binary", "mosaic-warmer", "--base-url", base_url},
      options(environment));
  EXPECT_EQ(result.exit_code, 0) << result.err;
  const std::size_t at = result.err.rfind("peak ");
  return at == std::string::npos ? -1 : std::stol(result.err.substr(at + 5));
}

// The growth of the tool's peak memory from a 64 KiB body to 64 MiB ones,
// sent with a length and chunked, stays small.
void expect_memory_flat(const HttpsTestServer& server, const Environment& base, const fs::path& bin_dir) {
  Environment environment = base;
  // Under AddressSanitizer, freed memory waits in a quarantine before reuse,
  // so every TLS record's buffer would count: measure without it.
  environment.set("ASAN_OPTIONS", environment.get("ASAN_OPTIONS").value_or("") +
                                      ":quarantine_size_mb=0:thread_local_quarantine_size_kb=0");
  const long small = peak_memory_kib(server.url("large/65536/"), environment);
  ASSERT_GT(small, 0);
  for (const char* route : {"large/67108864/", "chunked/67108864/"}) {
    SCOPED_TRACE(route);
    const long large = peak_memory_kib(server.url(route), environment);
    EXPECT_LT(large - small, 8 * 1024) << "a 64 MiB body grew the peak from " << small << " KiB to " << large << " KiB";
    EXPECT_EQ(fs::file_size(bin_dir / "mosaic-warmer"), 64U << 20);
  }
}

// What the tool holds does not grow with the firmware, whether the server
// announces the length or sends the body chunked.
TEST_F(Streaming, MemoryDoesNotGrowWithTheBody) {
  const HttpsTestServer server;
  expect_memory_flat(server, env(""), bin_dir());
}

// Nor where the bin dir cannot make unnamed files (this FUSE mount): the body
// streams into its partial file there too.
TEST_F(Streaming, MemoryDoesNotGrowWithTheBodyWhereTheBinDirHasNoUnnamedFiles) {
  FaultyFileSystem disk(bin_dir());
  LUMBRA_REQUIRE_FUSE(disk);
  const HttpsTestServer server;
  expect_memory_flat(server, env(""), bin_dir());
  EXPECT_EQ(disk.count("link").calls, 0U) << "an unnamed file was made after all";
}

// While the body arrives it is in an unnamed file in the bin dir: nothing
// there has a new name, and a kill leaves nothing behind.
TEST_F(Streaming, NothingIsNamedWhileDownloadingOrAfterAKill) {
  prepare_update("mosaic-host", 4 << 20);
  FirmwareServer server(www_, "files-stall/3000000/");
  BackgroundProcess updater(tool_under_test_path(), {"--binary", "mosaic-host"}, env(server.base_url()),
                            ChildStderr::captured);
  ASSERT_TRUE(updater.read_until("Downloading "));

  bool streaming = false;
  for (int i = 0; i < 50 && !streaming; ++i) {
    for (const std::string& file : open_files_of(updater.pid())) {
      streaming = streaming || (file.starts_with(bin_dir().string() + "/#") && file.ends_with(" (deleted)"));
    }
    if (!streaming) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(streaming) << "the body is not written to an unnamed file in the bin dir";
  EXPECT_EQ(entries_of(bin_dir()), std::vector<std::string>{"mosaic-host"});

  updater.kill(SIGKILL);
  EXPECT_EQ(updater.wait().signal, SIGKILL);
  EXPECT_EQ(entries_of(bin_dir()), std::vector<std::string>{"mosaic-host"});
  EXPECT_TRUE(calls().empty());
}

// A body that cannot fit on the disk ends the download as soon as that is
// known, with the disk's error: before the body when its length is
// announced, whatever the body holds and however the server goes on; as the
// disk fills when it is not. Nothing is left and the space is back.
TEST_F(Streaming, AFullDiskEndsTheDownloadAtOnce) {
  SmallDisk disk(bin_dir(), "1m");
  LUMBRA_REQUIRE(disk.unavailable());
  install_old("mosaic-host", firmware("mosaic-host", "old", 4096));
  const std::uint64_t free_before = free_bytes(bin_dir());
  struct Case {
    const char* route;
    std::string body;
  };
  const Case cases[] = {
      {"files-die/1500000/", firmware("mosaic-host", "new", 2 << 20)},
      {"files-stall/1500000/", firmware("mosaic-host", "new", 2 << 20)},
      {"files/", "<html>" + std::string(2 << 20, ' ') + "</html>"},
      {"files/", firmware("mosaic-host", "new", 2 << 20)},
      // Chunked, without end: the disk fills as it arrives.
      {"chunked/1099511627776/", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.route);
    publish("mosaic-host", c.body);
    FirmwareServer server(www_, c.route);
    const auto result =
        run_process(tool_under_test_path(), {"--binary", "mosaic-host"}, options(env(server.base_url())));
    EXPECT_EQ(result.exit_code, 1);
    const std::string prefix = "write staging " + (bin_dir() / "mosaic-host.tmp.").string();
    EXPECT_TRUE(result.err.starts_with(prefix) &&
                result.err.ends_with(": " + std::string(std::strerror(ENOSPC)) + "\n"))
        << result.err;
    EXPECT_EQ(result.out.find("Staged "), std::string::npos);
    EXPECT_EQ(entries_of(bin_dir()), std::vector<std::string>{"mosaic-host"});
    EXPECT_EQ(free_bytes(bin_dir()), free_before) << "the space is not given back";
    EXPECT_TRUE(calls().empty());
  }
}

// A file system without unnamed files (this FUSE mount) takes the body into
// a partial file, renamed when it is named: the update is the same.
TEST_F(Streaming, ABinDirWithoutUnnamedFilesIsUpdatedThroughAPartialFile) {
  FaultyFileSystem disk(bin_dir());
  LUMBRA_REQUIRE_FUSE(disk);
  const std::string fresh = prepare_update("mosaic-host", 3 << 20);
  FirmwareServer server(www_);
  disk.reset_counts();

  const auto result = run_process(tool_under_test_path(), {"--binary", "mosaic-host"}, options(env(server.base_url())));
  EXPECT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(read_file(bin_dir() / "mosaic-host"), fresh);
  EXPECT_EQ(mode_of(bin_dir() / "mosaic-host"), 0755U);
  EXPECT_EQ(disk.count("create").calls, 1U) << "the partial file is created by name";
  EXPECT_EQ(disk.count("link").calls, 0U);
  EXPECT_EQ(entries_of(bin_dir()), std::vector<std::string>{"mosaic-host"});
}

}  // namespace
}  // namespace lumbra::testing

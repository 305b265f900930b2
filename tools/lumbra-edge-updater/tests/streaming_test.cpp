// The body streams to disk as it arrives: memory does not grow with the
// firmware, nothing is named in the bin dir before the body has passed its
// checks, a failed or killed download leaves nothing, a full disk is reported
// only after the download's own failures, and a file system that cannot make
// an unnamed file still gets its update.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "support/faulty_file_system.hpp"
#include "support/process.hpp"
#include "support/requirement.hpp"
#include "support/servers.hpp"
#include "support/update_sandbox.hpp"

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

// Peak resident memory of one update (KiB), as /usr/bin/time reports it.
long peak_memory_kib(const std::string& base_url, const Environment& environment) {
  const auto result = run_process(
      "/usr/bin/time", {"-f", "peak %M", tool_under_test_path(), "--binary", "mosaic-warmer", "--base-url", base_url},
      options(environment));
  EXPECT_EQ(result.exit_code, 0) << result.err;
  const std::size_t at = result.err.rfind("peak ");
  return at == std::string::npos ? -1 : std::stol(result.err.substr(at + 5));
}

// What the tool holds does not grow with the firmware, whether the server
// announces the length or sends the body chunked.
TEST_F(Streaming, MemoryDoesNotGrowWithTheBody) {
  const HttpsTestServer server;
  Environment environment = env("");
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
    EXPECT_EQ(fs::file_size(bin_dir() / "mosaic-warmer"), 64U << 20);
  }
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

// A disk that fills during the download is reported only once the download
// is known to be good: a body that broke off, or is no firmware, is reported
// first, so the rest of the body is still read after the disk is full.
TEST_F(Streaming, AFullDiskIsReportedAfterTheDownloadsOwnFailures) {
  SmallDisk disk(bin_dir(), "1m");
  LUMBRA_REQUIRE(disk.unavailable());
  install_old("mosaic-host", firmware("mosaic-host", "old", 4096));
  struct Case {
    const char* route;
    std::string body;
    std::string report_start;
  };
  const Case cases[] = {
      {"files-die/1500000/", firmware("mosaic-host", "new", 2 << 20), "reading response body: "},
      {"files/", "<html>" + std::string(2 << 20, ' ') + "</html>", kElfMessage + "\n"},
      {"files/", firmware("mosaic-host", "new", 2 << 20), "write staging " + (bin_dir() / "mosaic-host.tmp.").string()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.report_start);
    publish("mosaic-host", c.body);
    FirmwareServer server(www_, c.route);
    const auto result =
        run_process(tool_under_test_path(), {"--binary", "mosaic-host"}, options(env(server.base_url())));
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_TRUE(result.err.starts_with(c.report_start)) << result.err;
    EXPECT_EQ(result.out.find("Staged "), std::string::npos);
    EXPECT_EQ(entries_of(bin_dir()), std::vector<std::string>{"mosaic-host"});
    EXPECT_TRUE(calls().empty());
  }
}

// A file system without unnamed files (this FUSE mount) takes the body in
// memory and writes it when it is named: the update is the same.
TEST_F(Streaming, ABinDirWithoutUnnamedFilesIsUpdatedFromMemory) {
  FaultyFileSystem disk(bin_dir());
  LUMBRA_REQUIRE_FUSE(disk);
  const std::string fresh = prepare_update("mosaic-host", 3 << 20);
  FirmwareServer server(www_);
  disk.reset_counts();

  const auto result = run_process(tool_under_test_path(), {"--binary", "mosaic-host"}, options(env(server.base_url())));
  EXPECT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(read_file(bin_dir() / "mosaic-host"), fresh);
  EXPECT_EQ(mode_of(bin_dir() / "mosaic-host"), 0755U);
  EXPECT_EQ(disk.count("create").calls, 1U) << "the staged file is created by name";
  EXPECT_EQ(disk.count("link").calls, 0U);
  EXPECT_EQ(entries_of(bin_dir()), std::vector<std::string>{"mosaic-host"});
}

}  // namespace
}  // namespace lumbra::testing

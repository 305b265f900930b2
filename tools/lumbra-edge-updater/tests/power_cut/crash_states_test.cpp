// The write log reader and the crash states it gives, on small logs written
// here in dm-log-writes' format: which disks the explorer rebuilds, and in
// which it must not keep a write.
#include "power_cut/crash_states.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "harness/process.hpp"
#include "power_cut/write_log.hpp"

namespace lumbra::testing {
namespace {

constexpr std::uint64_t kSector = 512;

// Writes a log as QEMU's blklogwrites does.
class LogWriter {
 public:
  void write(std::uint64_t sector, const std::string& data) { entry(sector, data.size() / kSector, 0, data); }
  // A sector of `fill` at `sector`.
  void write_sector(std::uint64_t sector, char fill) { write(sector, std::string(kSector, fill)); }
  void flush() { entry(0, 0, 1, ""); }
  void discard(std::uint64_t sector) { entry(sector, 1, 4, ""); }
  void mark_at(std::uint64_t sector, const std::string& label) {
    std::string data = "lumbra-power-cut-mark " + label + "\n";
    data.resize(kSector, '\0');
    write(sector, data);
  }
  // The superblock counts `counted` entries (all by default).
  void save(const std::filesystem::path& path, std::optional<std::uint64_t> counted = std::nullopt) const {
    std::string superblock = le(0x6a736677736872, 8) + le(1, 8) + le(counted.value_or(entries_), 8) + le(kSector, 4);
    superblock.resize(kSector, '\0');
    write_file(path, superblock + body_);
  }

 private:
  static std::string le(std::uint64_t value, int width) {
    std::string bytes;
    for (int i = 0; i < width; ++i) bytes += static_cast<char>((value >> (8 * i)) & 0xff);
    return bytes;
  }
  void entry(std::uint64_t sector, std::uint64_t sectors, std::uint64_t flags, const std::string& data) {
    std::string header = le(sector, 8) + le(sectors, 8) + le(flags, 8) + le(0, 8);
    header.resize(kSector, '\0');
    body_ += header + data;
    ++entries_;
  }
  std::string body_;
  std::uint64_t entries_ = 0;
};

// One character per sector, for a disk of a few sectors.
std::string sectors_of(const std::string& image) {
  std::string shown;
  for (std::size_t at = 0; at < image.size(); at += kSector) shown += image[at];
  return shown;
}

std::vector<std::pair<std::string, std::string>> explore(const std::filesystem::path& path, std::size_t disk_sectors,
                                                         const ExplorationBounds& bounds) {
  const WriteLog log = WriteLog::read(path);
  std::vector<std::pair<std::string, std::string>> states;
  explore_crash_states(log, std::string(disk_sectors * kSector, '.'), {disk_sectors * kSector}, bounds,
                       [&](const CrashState& state, const std::string& image) {
                         states.emplace_back(state.describe(), sectors_of(image));
                       });
  return states;
}

TEST(CrashStates, EveryPrefixAndTheWritesSinceTheLastFlushInAnyOrderWithinTheBounds) {
  const TempDir dir;
  LogWriter log;
  log.write_sector(0, 'a');
  log.write_sector(1, 'b');
  log.flush();
  log.mark_at(4, "tool");  // past the four sectors of the file system
  log.write_sector(0, 'c');
  log.write_sector(2, 'd');
  log.write_sector(3, 'e');
  log.save(dir.path() / "log");
  ExplorationBounds bounds;
  bounds.every_subset_up_to = 2;
  bounds.single_losses_up_to = 1;

  const std::vector<std::pair<std::string, std::string>> expected = {
      {"before any write (before the first mark)", "...."},
      {"after entry 0 (before the first mark; 1 write since the last flush)", "a..."},
      {"after entry 1 (before the first mark; 2 writes since the last flush)", "ab.."},
      {"after entry 1 (before the first mark; 2 writes since the last flush, entry 0 lost)", ".b.."},
      // The flush made a and b durable: no state loses them any more.
      {"after entry 4 (tool; 1 write since the last flush)", "cb.."},
      {"after entry 5 (tool; 2 writes since the last flush)", "cbd."},
      {"after entry 5 (tool; 2 writes since the last flush, entry 4 lost)", "abd."},
      // Three in flight: beyond every_subset_up_to, the last older one lost alone...
      {"after entry 6 (tool; 3 writes since the last flush)", "cbde"},
      {"after entry 6 (tool; 3 writes since the last flush, entry 5 lost)", "cb.e"},
      // ...and, as the window closes, subsets of all of it drawn at random:
      // here every one that no other state gives.
      {"after entry 6 (tool; 3 writes since the last flush, entries 4, 5 lost)", "ab.e"},
      {"after entry 6 (tool; 3 writes since the last flush, entries 4, 6 lost)", "abd."},
      {"after entry 6 (tool; 3 writes since the last flush, entries 5, 6 lost)", "cb.."},
  };
  EXPECT_EQ(explore(dir.path() / "log", 4, bounds), expected);
  EXPECT_EQ(sectors_of(replay_all(WriteLog::read(dir.path() / "log"), std::string(4 * kSector, '.'), {4 * kSector})),
            "cbde");
}

TEST(CrashStates, ATornWriteKeepsWholeSectorsOfItsStartAloneAndWithAnOlderWriteLost) {
  const TempDir dir;
  LogWriter log;
  log.write_sector(0, 'a');
  log.write(1, std::string(8 * kSector, 'x') + std::string(8 * kSector, 'y') + std::string(8 * kSector, 'z'));
  log.save(dir.path() / "log");
  ExplorationBounds bounds;
  bounds.torn_lengths_per_write = 3;

  const std::string in_flight = "after entry 1 (before the first mark; 2 writes since the last flush";
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"before any write (before the first mark)", std::string(25, '.')},
      {"after entry 0 (before the first mark; 1 write since the last flush)", "a" + std::string(24, '.')},
      {in_flight + ")", "axxxxxxxxyyyyyyyyzzzzzzzz"},
      {in_flight + ", entry 0 lost)", ".xxxxxxxxyyyyyyyyzzzzzzzz"},
      // 23 sector boundaries, 3 of them from the first to the last.
      {in_flight + ", entry 1 kept only in its first 512 bytes)", "ax" + std::string(23, '.')},
      {in_flight + ", entry 0 lost, entry 1 kept only in its first 512 bytes)", ".x" + std::string(23, '.')},
      {in_flight + ", entry 1 kept only in its first 6144 bytes)", "axxxxxxxxyyyy" + std::string(12, '.')},
      {in_flight + ", entry 0 lost, entry 1 kept only in its first 6144 bytes)",
       ".xxxxxxxxyyyy" + std::string(12, '.')},
      {in_flight + ", entry 1 kept only in its first 11776 bytes)", "axxxxxxxxyyyyyyyyzzzzzzz."},
      {in_flight + ", entry 0 lost, entry 1 kept only in its first 11776 bytes)", ".xxxxxxxxyyyyyyyyzzzzzzz."},
  };
  EXPECT_EQ(explore(dir.path() / "log", 25, bounds), expected);

  // A write of few sectors is torn at each of its boundaries, but not inside
  // ext4's superblock (bytes 1024 to 2047).
  LogWriter small;
  small.write(
      0, std::string(kSector, 'p') + std::string(kSector, 'q') + std::string(kSector, 'r') + std::string(kSector, 's'));
  small.save(dir.path() / "small");
  std::vector<std::string> torn;
  for (const auto& [state, image] : explore(dir.path() / "small", 4, bounds)) {
    if (state.find("kept only") != std::string::npos) torn.push_back(image);
  }
  EXPECT_EQ(torn, (std::vector<std::string>{"p...", "pq.."}));
}

// Where many writes are pending, the exploration says how many windows went
// beyond every subset, and the largest.
TEST(CrashStates, CountsTheWindowsAndTheLargest) {
  const TempDir dir;
  LogWriter log;
  for (std::uint64_t i = 0; i < 3; ++i) log.write_sector(i, 'a');
  log.flush();
  for (std::uint64_t i = 0; i < 12; ++i) log.write_sector(i, 'b');
  log.flush();
  log.write_sector(0, 'c');
  log.save(dir.path() / "log");
  ExplorationBounds bounds;
  bounds.sampled_subsets_per_window = 40;
  std::size_t sampled = 0;
  const WindowCounts counts = explore_crash_states(
      WriteLog::read(dir.path() / "log"), std::string(12 * kSector, '.'), {12 * kSector}, bounds,
      [&](const CrashState& state, const std::string&) { sampled += state.sent == 16 && state.lost.size() > 1; });
  EXPECT_EQ(counts.windows, 3U);
  EXPECT_EQ(counts.sampled_windows, 1U);
  EXPECT_EQ(counts.largest, 12U);
  EXPECT_EQ(sampled, 40U) << "the sample of the window of 12";
}

TEST(WriteLog, ReadsPastTheSuperblocksCountAndRejectsWhatItCannotModel) {
  const TempDir dir;
  LogWriter unflushed;
  unflushed.write_sector(0, 'a');
  unflushed.flush();
  unflushed.write_sector(1, 'b');
  // QEMU counts the entries at each flush: the last write is past the count.
  unflushed.save(dir.path() / "unflushed", 2);
  const WriteLog log = WriteLog::read(dir.path() / "unflushed");
  EXPECT_EQ(log.counted_entries(), 2U);
  ASSERT_EQ(log.entries().size(), 3U);
  EXPECT_EQ(log.writes(), 2U);
  EXPECT_EQ(log.flushes(), 1U);
  EXPECT_EQ(log.entries()[2].data, std::string(kSector, 'b'));

  LogWriter discarding;
  discarding.discard(0);
  discarding.save(dir.path() / "discard");
  EXPECT_THROW(WriteLog::read(dir.path() / "discard"), std::runtime_error);

  LogWriter cut;
  cut.write_sector(0, 'a');
  cut.save(dir.path() / "cut");
  const std::string whole = read_file(dir.path() / "cut");
  write_file(dir.path() / "cut", whole.substr(0, whole.size() - 1));
  EXPECT_THROW(WriteLog::read(dir.path() / "cut"), std::runtime_error);
}

}  // namespace
}  // namespace lumbra::testing

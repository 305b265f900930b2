// A write log in dm-log-writes' format, as QEMU's blklogwrites driver records
// every write and flush a guest sends to a disk (harness/vm/boot.sh
// --logged-disk). The log is a superblock sector, then one entry after the
// other: a header sector, followed by the data of a write.
//
// QEMU logs write-zeroes as zeroed data, never a FUA write (virtio-blk sends
// a write and a flush), no marks and no discards; it counts the entries in the
// superblock only at each flush. Entries past that count are read too: the
// disk received them, they were only not flushed yet.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace lumbra::testing {

struct LogEntry {
  enum class Kind { write, flush };
  Kind kind = Kind::write;
  std::size_t index = 0;      // its place in the log, from 0
  std::uint64_t sector = 0;   // a write's first sector, in the log's sector size
  std::uint64_t sectors = 0;  // a write's length in sectors
  std::string_view data;      // a write's bytes, inside the WriteLog that holds the entry
  [[nodiscard]] std::uint64_t first_byte(std::uint32_t sector_size) const { return sector * sector_size; }
  [[nodiscard]] std::uint64_t end_byte(std::uint32_t sector_size) const { return (sector + sectors) * sector_size; }
};

class WriteLog {
 public:
  // Reads the whole log; throws std::runtime_error with what is wrong when
  // it cannot be read to its end, or holds an entry this model has no
  // meaning for (discard, FUA, mark).
  static WriteLog read(const std::filesystem::path& path);

  WriteLog(const WriteLog&) = delete;
  WriteLog& operator=(const WriteLog&) = delete;
  WriteLog(WriteLog&&) = default;
  WriteLog& operator=(WriteLog&&) = default;

  [[nodiscard]] std::uint32_t sector_size() const { return sector_size_; }
  [[nodiscard]] const std::vector<LogEntry>& entries() const { return entries_; }
  // The entries the superblock counts: those up to the last flush QEMU saw.
  [[nodiscard]] std::uint64_t counted_entries() const { return counted_entries_; }
  [[nodiscard]] std::size_t writes() const;
  [[nodiscard]] std::size_t flushes() const;

 private:
  WriteLog() = default;

  // The entries' data point into this, which stays where it is when the log moves.
  std::unique_ptr<const std::string> bytes_;
  std::uint32_t sector_size_ = 512;
  std::uint64_t counted_entries_ = 0;
  std::vector<LogEntry> entries_;
};

}  // namespace lumbra::testing

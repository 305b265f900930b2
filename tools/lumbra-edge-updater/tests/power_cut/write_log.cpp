#include "power_cut/write_log.hpp"

#include <algorithm>
#include <stdexcept>

#include "harness/process.hpp"

namespace lumbra::testing {
namespace {

// The kernel's dm-log-writes format (Documentation/admin-guide/
// device-mapper/log-writes.rst), which blklogwrites writes.
constexpr std::uint64_t kMagic = 0x6a736677736872;
constexpr std::uint64_t kVersion = 1;
constexpr std::uint64_t kFlushFlag = 1;
constexpr std::uint64_t kFuaFlag = 2;
constexpr std::uint64_t kDiscardFlag = 4;
constexpr std::uint64_t kMarkFlag = 8;
constexpr std::uint64_t kMetadataFlag = 16;

std::uint64_t little_endian(std::string_view bytes, std::size_t offset, std::size_t width) {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < width; ++i) {
    value |= static_cast<std::uint64_t>(static_cast<unsigned char>(bytes[offset + i])) << (8 * i);
  }
  return value;
}

std::runtime_error bad_log(const std::filesystem::path& path, const std::string& what) {
  return std::runtime_error("write log " + path.string() + ": " + what);
}

}  // namespace

WriteLog WriteLog::read(const std::filesystem::path& path) {
  WriteLog log;
  log.bytes_ = std::make_unique<const std::string>(read_file(path));
  const std::string_view bytes = *log.bytes_;
  if (bytes.size() < 32 || little_endian(bytes, 0, 8) != kMagic) throw bad_log(path, "no superblock");
  if (little_endian(bytes, 8, 8) != kVersion) throw bad_log(path, "not version 1");
  log.counted_entries_ = little_endian(bytes, 16, 8);
  log.sector_size_ = static_cast<std::uint32_t>(little_endian(bytes, 24, 4));
  const std::size_t sector = log.sector_size_;
  if (sector < 512 || (sector & (sector - 1)) != 0) throw bad_log(path, "sector size " + std::to_string(sector));

  // Entries follow one another from the second sector to the end of the file.
  for (std::size_t offset = sector; offset + sector <= bytes.size();) {
    LogEntry entry;
    entry.index = log.entries_.size();
    entry.sector = little_endian(bytes, offset, 8);
    entry.sectors = little_endian(bytes, offset + 8, 8);
    const std::uint64_t flags = little_endian(bytes, offset + 16, 8) & ~kMetadataFlag;
    offset += sector;
    const std::string where = "entry " + std::to_string(entry.index);
    if ((flags & (kDiscardFlag | kFuaFlag | kMarkFlag)) != 0) {
      throw bad_log(path, where + " has flags " + std::to_string(flags) + ", which this model does not cover");
    }
    if (flags == kFlushFlag) {
      if (entry.sectors != 0) throw bad_log(path, where + " is a flush with data");
      entry.kind = LogEntry::Kind::flush;
    } else if (flags != 0) {
      throw bad_log(path, where + " has unknown flags " + std::to_string(flags));
    } else {
      const std::uint64_t length = entry.sectors * sector;
      if (entry.sectors == 0 || length > bytes.size() - offset) throw bad_log(path, where + " ends past the log");
      entry.data = bytes.substr(offset, length);
      offset += length;
    }
    log.entries_.push_back(entry);
  }
  if (log.entries_.size() < log.counted_entries_) {
    throw bad_log(path, "it holds " + std::to_string(log.entries_.size()) + " entries, its superblock counts " +
                            std::to_string(log.counted_entries_));
  }
  return log;
}

std::size_t WriteLog::writes() const {
  return static_cast<std::size_t>(std::count_if(
      entries_.begin(), entries_.end(), [](const LogEntry& entry) { return entry.kind == LogEntry::Kind::write; }));
}

std::size_t WriteLog::flushes() const { return entries_.size() - writes(); }

}  // namespace lumbra::testing

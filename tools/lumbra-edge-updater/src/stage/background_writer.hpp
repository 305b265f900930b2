// Writes a stream of bytes to a file from a thread of its own, so that the
// disk works while the network does: the download fills one page-aligned
// buffer while the thread writes the other. Whole buffers go around the page
// cache (O_DIRECT) where the file system allows it, which costs the least CPU
// and leaves a small device's page cache alone; the final flush then has
// little left to do.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>

namespace lumbra {

// The write(2) call the writer makes; tests hand in one that fails or falls
// short on cue.
using WriteCall = std::function<ssize_t(int fd, const void* data, std::size_t size)>;

class BackgroundWriter {
 public:
  // The size of each of the two buffers, and so of every write but the last.
  static constexpr std::size_t kDiskBufferSize = std::size_t{512} << 10;

  // Writes to `fd` (not owned) from its current offset, which must be a
  // multiple of the page size. The thread starts once a buffer is full.
  explicit BackgroundWriter(int fd, WriteCall write = ::write);
  // Stops the thread once it has written the buffer handed to it; the bytes
  // of the buffer still being filled are not written.
  ~BackgroundWriter();
  BackgroundWriter(const BackgroundWriter&) = delete;
  BackgroundWriter& operator=(const BackgroundWriter&) = delete;
  BackgroundWriter(BackgroundWriter&&) = delete;
  BackgroundWriter& operator=(BackgroundWriter&&) = delete;

  // Appends `bytes`; waits only while the disk is a whole buffer behind.
  // Once a write has failed, bytes are dropped.
  void append(std::string_view bytes);

  // The errno value of the first failed write so far, or 0.
  [[nodiscard]] int error() const { return error_.load(std::memory_order_relaxed); }

  // Writes what is left and stops the thread; the first failure's errno, or 0.
  [[nodiscard]] int finish();

 private:
  struct AlignedFree {
    void operator()(char* memory) const;
  };
  struct Buffer {
    std::unique_ptr<char, AlignedFree> data;
    std::size_t size = 0;
  };

  void write_buffers();
  void hand_over_filled_buffer();
  // Starts the writing thread; false, with the failure recorded, when none
  // can be started.
  [[nodiscard]] bool start_thread();
  void stop();
  [[nodiscard]] int write_out(const Buffer& buffer);
  // write(2) once, again after an interruption: what it wrote, or -1.
  [[nodiscard]] ssize_t write_once(std::string_view bytes);
  // Writes all of `bytes` through the page cache: 0 or the errno value.
  [[nodiscard]] int write_all_buffered(std::string_view bytes);
  void record(int errno_value);

  int fd_;
  WriteCall write_;
  bool direct_ = false;  // touched by the thread only, and after it has stopped
  Buffer buffers_[2];
  std::size_t filling_ = 0;  // the buffer append() fills

  std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<std::size_t> queued_;  // handed to the thread, not yet written
  bool stopping_ = false;
  std::atomic<int> error_{0};
  std::thread thread_;
};

}  // namespace lumbra

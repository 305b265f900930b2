#include "stage/background_writer.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <system_error>
#include <utility>

namespace lumbra {
namespace {

constexpr std::align_val_t kPageAlignment{4096};

bool set_direct_io(int fd, bool on) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0) return false;
  return ::fcntl(fd, F_SETFL, on ? (flags | O_DIRECT) : (flags & ~O_DIRECT)) == 0;
}

}  // namespace

void BackgroundWriter::AlignedFree::operator()(char* memory) const { ::operator delete(memory, kPageAlignment); }

BackgroundWriter::BackgroundWriter(int fd, WriteCall write) : fd_(fd), write_(std::move(write)) {
  for (Buffer& buffer : buffers_) {
    buffer.data.reset(static_cast<char*>(::operator new(kDiskBufferSize, kPageAlignment)));
  }
  direct_ = set_direct_io(fd_, true);
}

BackgroundWriter::~BackgroundWriter() { stop(); }

void BackgroundWriter::append(std::string_view bytes) {
  while (!bytes.empty() && error() == 0) {
    Buffer& buffer = buffers_[filling_];
    const std::size_t piece = std::min(kDiskBufferSize - buffer.size, bytes.size());
    std::memcpy(buffer.data.get() + buffer.size, bytes.data(), piece);
    buffer.size += piece;
    bytes.remove_prefix(piece);
    if (buffer.size == kDiskBufferSize) hand_over_filled_buffer();
  }
}

void BackgroundWriter::hand_over_filled_buffer() {
  // The thread starts with the first full buffer: a body that fits in one
  // buffer is written by finish() alone.
  if (!thread_.joinable() && !start_thread()) return;
  {
    std::unique_lock lock(mutex_);
    // The other buffer is free once the thread has written it.
    changed_.wait(lock, [this] { return !queued_; });
    queued_ = filling_;
  }
  changed_.notify_all();
  filling_ ^= 1U;
  buffers_[filling_].size = 0;
}

int BackgroundWriter::finish() {
  stop();
  // The tail is shorter than a buffer, and may be shorter than a block: it
  // goes through the page cache.
  if (direct_ && !set_direct_io(fd_, false)) record(errno);
  direct_ = false;
  const Buffer& tail = buffers_[filling_];
  if (error() == 0) record(write_all_buffered(std::string_view(tail.data.get(), tail.size)));
  return error();
}

bool BackgroundWriter::start_thread() {
  // We are inside the HTTP client's callback here, which no exception may
  // leave: a thread that cannot start (a process limit, no memory) is a
  // failed write like any other.
  try {
    thread_ = std::thread([this] { write_buffers(); });
    return true;
  } catch (const std::system_error& error) {
    record(error.code().value() != 0 ? error.code().value() : EAGAIN);
  } catch (const std::bad_alloc&) {
    record(ENOMEM);
  }
  return false;
}

void BackgroundWriter::stop() {
  if (!thread_.joinable()) return;
  {
    const std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  thread_.join();
}

void BackgroundWriter::write_buffers() {
  std::unique_lock lock(mutex_);
  while (true) {
    changed_.wait(lock, [this] { return queued_ || stopping_; });
    if (!queued_) return;
    const Buffer& buffer = buffers_[*queued_];
    lock.unlock();
    if (error() == 0) record(write_out(buffer));
    lock.lock();
    queued_.reset();
    changed_.notify_all();
  }
}

int BackgroundWriter::write_out(const Buffer& buffer) {
  std::string_view rest(buffer.data.get(), buffer.size);
  if (direct_) {
    const ssize_t written = write_once(rest);
    if (written == static_cast<ssize_t>(rest.size())) return 0;
    // EINVAL: the file system wants another alignment after all. A short
    // write leaves the offset unaligned. Either way the rest goes through
    // the page cache; any other failure is what buffered writing would meet.
    if (written < 0 && errno != EINVAL) return errno;
    if (written > 0) rest.remove_prefix(static_cast<std::size_t>(written));
    direct_ = !set_direct_io(fd_, false);
  }
  return write_all_buffered(rest);
}

ssize_t BackgroundWriter::write_once(std::string_view bytes) {
  ssize_t written = -1;
  do {
    written = write_(fd_, bytes.data(), bytes.size());
  } while (written < 0 && errno == EINTR);
  return written;
}

int BackgroundWriter::write_all_buffered(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = write_once(bytes);
    if (written < 0) return errno;
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return 0;
}

void BackgroundWriter::record(int errno_value) {
  int none = 0;
  if (errno_value != 0) error_.compare_exchange_strong(none, errno_value, std::memory_order_relaxed);
}

}  // namespace lumbra

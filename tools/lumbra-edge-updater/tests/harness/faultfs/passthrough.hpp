// A file system that mirrors a backing folder, call for call, and asks the
// fault table before each call whether to fail it instead.
#pragma once

#include <fuse.h>
#include <unistd.h>

#include "fault_table.hpp"

namespace faultfs {

// What every operation works on; handed to fuse_new as its private data.
struct Mirror {
  explicit Mirror(int backing) : backing_fd(backing) {}
  ~Mirror() {
    if (backing_fd >= 0) close(backing_fd);
  }
  Mirror(const Mirror&) = delete;
  Mirror& operator=(const Mirror&) = delete;

  int backing_fd;  // the backing folder, opened with O_PATH
  FaultTable faults;
};

fuse_operations passthrough_operations();

}  // namespace faultfs

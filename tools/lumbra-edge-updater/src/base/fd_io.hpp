// Writing to a raw file descriptor without stdio buffering in between.
#pragma once

#include <string_view>

namespace lumbra {

// Writes all of `bytes` to `fd`, retrying after interruptions and short
// writes. Returns 0, or the errno value of the write that failed.
int write_all(int fd, std::string_view bytes);

}  // namespace lumbra

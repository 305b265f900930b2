#include "base/error.hpp"

#include <cstring>

namespace lumbra {

UpdateError UpdateError::from_errno(int errno_value) {
  char buffer[256];
  // The GNU strerror_r: thread-safe, and returns the text it chose.
  return UpdateError(::strerror_r(errno_value, buffer, sizeof buffer));
}

UpdateError UpdateError::with_context(std::string context) && {
  chain_.insert(chain_.begin(), std::move(context));
  return std::move(*this);
}

std::string UpdateError::report() const {
  std::string text = chain_.front();
  for (std::size_t i = 1; i < chain_.size(); ++i) {
    text += ": ";
    text += chain_[i];
  }
  return text;
}

}  // namespace lumbra

// guest_address_proxy.py on loopback: an HTTP CONNECT proxy through which
// the host runs the tool with the URLs a test VM uses (https://10.0.2.100/...),
// each tunnel to that address joined to the test server's loopback port. The
// host's run then reports the very URLs the guest's run does.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "harness/process.hpp"

namespace lumbra::testing {

class GuestAddressProxy {
 public:
  // Tunnels to `address` ("10.0.2.100:443") reach 127.0.0.1:`loopback_port`;
  // any other is refused.
  GuestAddressProxy(const std::string& address, std::uint16_t loopback_port);
  // "http://127.0.0.1:{port}", for HTTPS_PROXY.
  [[nodiscard]] std::string url() const;
  // The target of every CONNECT so far, in order.
  [[nodiscard]] std::vector<std::string> tunnels() const;

 private:
  TempDir dir_;
  std::unique_ptr<BackgroundProcess> process_;
  std::uint16_t port_ = 0;
};

}  // namespace lumbra::testing

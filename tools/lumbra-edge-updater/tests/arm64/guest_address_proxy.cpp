/*
 * Runs the proxy script as a child process, learns its port from the first line it prints, and
 * reads the tunnel targets back from a log in the object's own temporary directory.
 */
#include "arm64/guest_address_proxy.hpp"

#include <sstream>
#include <stdexcept>

namespace lumbra::testing {

GuestAddressProxy::GuestAddressProxy(const std::string& address, std::uint16_t loopback_port) {
  process_ = std::make_unique<BackgroundProcess>(
      "python3", std::vector<std::string>{LUMBRA_GUEST_ADDRESS_PROXY_SCRIPT, "--address", address, "--to",
                                          std::to_string(loopback_port), "--log", (dir_.path() / "tunnels").string()});
  // Waiting for this line here means url() has its port as soon as construction ends.
  const std::string line = process_->read_line();
  if (line.empty()) throw std::runtime_error("the guest address proxy did not start");
  port_ = static_cast<std::uint16_t>(std::stoi(line));
}

std::string GuestAddressProxy::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::vector<std::string> GuestAddressProxy::tunnels() const {
  std::vector<std::string> targets;
  // The log is read afresh on each call, so a later call can return more targets.
  std::istringstream log(read_file(dir_.path() / "tunnels"));
  for (std::string line; std::getline(log, line);) targets.push_back(line);
  return targets;
}

}  // namespace lumbra::testing

/*
 * Chooses the tool binary for a guest and judges it by its bytes alone, without running it, so an
 * arm64 build can be checked on an amd64 host. The checks go from file to machine to test CA, and
 * the first that fails gives the returned reason.
 */
#include "harness/vm/guest_tool.hpp"

#include <cstdint>
#include <cstdlib>

#include "harness/process.hpp"

namespace lumbra::testing {
namespace {

namespace fs = std::filesystem;

// e_machine of an ELF file, from its header; 0 when it is none.
std::uint16_t elf_machine(const std::string& image) {
  // The machine field ends at byte 19, hence the minimum of 20. The literal is split because
  // "\x7fE" would be read as one longer hex escape.
  if (image.size() < 20 || image.compare(0, 4,
                                         "\x7f"
                                         "ELF") != 0)
    return 0;
  // Low byte first: 0xB7 0x00 gives 183, the value for arm64.
  return static_cast<std::uint16_t>(static_cast<unsigned char>(image[18]) |
                                    (static_cast<unsigned char>(image[19]) << 8));
}

std::uint16_t expected_machine(GuestArch arch) {
  constexpr std::uint16_t kX86_64 = 62;
  constexpr std::uint16_t kAArch64 = 183;
  return arch == GuestArch::arm64 ? kAArch64 : kX86_64;
}

}  // namespace

fs::path guest_tool_under_test(GuestArch arch) {
  if (arch == GuestArch::amd64) return tool_under_test_path();
  const char* chosen = std::getenv("LUMBRA_TEST_ARM64_TOOL_UNDER_TEST");
  // An empty variable counts as unset.
  return chosen != nullptr && *chosen != '\0' ? fs::path(chosen) : fs::path(LUMBRA_ARM64_TOOL_UNDER_TEST_PATH);
}

std::optional<std::string> guest_tool_unmet_needs(GuestArch arch) {
  return guest_tool_unmet_needs(arch, guest_tool_under_test(arch));
}

std::optional<std::string> guest_tool_unmet_needs(GuestArch arch, const fs::path& tool) {
  const std::string rebuild = arch == GuestArch::arm64 ? " (the CTest fixture arm64_cross_build builds it)" : "";
  if (!fs::is_regular_file(tool)) return "no " + arch_name(arch) + " build of the tool at " + tool.string() + rebuild;
  const std::string image = read_file(tool);
  // A file that is not ELF yields 0, which matches neither architecture, so it is turned down here
  // as well.
  if (elf_machine(image) != expected_machine(arch)) {
    return tool.string() + " is not an " + arch_name(arch) + " executable" + rebuild;
  }
  // The trusted roots are compiled in as the PEM text itself.
  if (image.find(read_file(test_pki_dir() / "ca.pem")) == std::string::npos) {
    return tool.string() + " does not trust this build's test CA (" + test_pki_dir().string() + ")" + rebuild;
  }
  return std::nullopt;
}

}  // namespace lumbra::testing

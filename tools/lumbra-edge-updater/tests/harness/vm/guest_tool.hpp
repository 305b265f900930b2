// The test build of the tool for a guest's architecture: the host build's
// own for amd64, its cross build (the CTest fixture arm64_cross_build) for arm64. Both
// must trust the host build's test CA, which the test servers chain to.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "harness/vm/virtual_machine.hpp"

namespace lumbra::testing {

// LUMBRA_TEST_ARM64_TOOL_UNDER_TEST overrides the arm64 build's path.
std::filesystem::path guest_tool_under_test(GuestArch arch);

// Why that build cannot serve a test in the guest (missing, built for another
// machine, trusting another CA); nothing when it can.
std::optional<std::string> guest_tool_unmet_needs(GuestArch arch);
// The same for another build of the tool at `tool`.
std::optional<std::string> guest_tool_unmet_needs(GuestArch arch, const std::filesystem::path& tool);

}  // namespace lumbra::testing

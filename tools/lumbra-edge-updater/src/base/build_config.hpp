// The settings fixed when the tool is built (CMake cache variables
// LUMBRA_TRUSTED_ROOTS, LUMBRA_DEFAULT_FIRMWARE_HOST,
// LUMBRA_HTTP_TIME_LIMIT_SECONDS, LUMBRA_UNIT_WAIT_SECONDS,
// LUMBRA_KEELHUB_SETTLING_SECONDS and LUMBRA_KEELHUB_TRIAL_DIR). Each build of
// the tool links its own generated definitions, so tests can build a copy with
// a test CA and short time limits.
#pragma once

#include <chrono>
#include <string_view>

namespace lumbra::build_config {

[[nodiscard]] std::string_view default_firmware_host();

// Allowed once until the response head, and once more for the body.
[[nodiscard]] std::chrono::seconds http_time_limit();

// How long a unit may take to stop, and again to start: systemd's own
// default for both, 90 s as shipped. The tool kills a `systemctl stop` or
// `systemctl start` still running after it, so that a unit that never says
// it is ready (TimeoutStartSec=infinity) cannot hold a run, and with it the
// bin dir, for ever. Waits for keelhub's unit take the same figure.
[[nodiscard]] std::chrono::seconds unit_wait();

// How long a new keelhub must stay up before its self-update job keeps it.
[[nodiscard]] std::chrono::seconds keelhub_settling_time();

// Where keelhub's job records a trial of a new build, for the boot-time
// recovery that undoes a trial that never ended.
[[nodiscard]] std::string_view keelhub_trial_dir();

// The only certificates the tool trusts, as one PEM bundle.
[[nodiscard]] std::string_view trusted_roots_pem();

}  // namespace lumbra::build_config

#!/usr/bin/env bash
# clang-format (no changes allowed), the layering of src/, shellcheck over keelhub's self-update job and
# clang-tidy over the project's sources.
# Usage: scripts/ci/lint.sh <build dir with compile_commands.json>
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build}
mapfile -t sources < <(git ls-files 'tools/*.cpp' 'tools/*.hpp' 'fuzz/*.cpp' 'fuzz/*.hpp')
clang-format --dry-run --Werror "${sources[@]}"
# Each folder of src/ includes only from the layers beneath it.
python3 scripts/ci/check-layers.py
# keelhub's self-update job and its boot-time recovery run on every device with no one to watch them: every
# finding fails.
shellcheck --shell=bash --severity=style tools/lumbra-edge-updater/src/install/keelhub_job.sh \
  tools/lumbra-edge-updater/src/install/keelhub_trial_recovery.sh
# The stand-ins for systemd's tools run under busybox sh in the VM guests, and under dash on the host.
shellcheck --shell=sh --severity=style tools/lumbra-edge-updater/tests/harness/standins/{calls.sh,systemctl,systemd-run,sleep}
# One clang-tidy per program source (not the tests beside them), as many at once as there are cores; any finding fails.
git ls-files 'tools/lumbra-edge-updater/src/*.cpp' | grep -v '_test\.cpp$' |
  xargs -P "$(nproc)" -n 1 clang-tidy -p "$build" --quiet 2> >(grep -v 'warnings generated' >&2)

#!/usr/bin/env bash
# Builds the tool and the tests that drive its writer thread under
# ThreadSanitizer (g++ -fsanitize=thread), and runs them: the writer's own
# tests, its stress test repeated with a new seed each time, and the tests
# that stream large bodies through the tool (lumbra_thread_tests). The tools
# the tests start are TSan builds too. Any report, in a test or in a tool
# the tests ran, fails the run.
#
#   bash scripts/ci/thread-sanitizer.sh [BUILD_DIR]    (default: build-tsan)
#
# LUMBRA_TSAN_REPEAT sets how often the stress test runs (default 5);
# LUMBRA_JOBS the build's parallelism (default 2).
set -euo pipefail
cd "$(dirname "$0")/../.."

build=${1:-build-tsan}
repeat=${LUMBRA_TSAN_REPEAT:-5}
flags="-fsanitize=thread -fno-omit-frame-pointer"
cmake -S . -B "$build" -G Ninja -DLUMBRA_WERROR=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_FLAGS="$flags" -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=thread" >/dev/null
cmake --build "$build" -j "${LUMBRA_JOBS:-2}" --target lumbra_thread_tests

tests=$build/tools/lumbra-edge-updater/tests/lumbra_thread_tests
reports=$(mktemp -d)
trap 'rm -rf "$reports"' EXIT
# Reports go to files as well as failing the process that found them: a
# tool killed on purpose by a test, or one whose failure a test expects,
# cannot hide a race that way.
export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 log_path=$reports/report"
# ThreadSanitizer's memory layout needs the address space that the kernel's
# randomisation of mappings can take on some kernels (mmap_rnd_bits above
# 28); without it the runtime stops before main. The tools the tests start
# inherit this.
run() { setarch "$(uname -m)" -R "$@"; }

started=$SECONDS
status=0
# Through scripts/ci/run-gtest.sh, so that a test that skipped fails the run.
run bash scripts/ci/run-gtest.sh "$tests" --gtest_filter='WriterStress.*' --gtest_shuffle --gtest_repeat="$repeat" \
  --gtest_brief=1 || status=$?
run bash scripts/ci/run-gtest.sh "$tests" --gtest_filter='-WriterStress.*' --gtest_brief=1 || status=$?

if compgen -G "$reports/report*" >/dev/null; then
  cat "$reports"/report* >&2
  echo "thread-sanitizer.sh: ThreadSanitizer reported the above" >&2
  exit 1
fi
if [ "$status" -ne 0 ]; then
  echo "thread-sanitizer.sh: tests failed or did not run under ThreadSanitizer" >&2
  exit 1
fi
echo "thread-sanitizer.sh: no reports; the tests ran $((SECONDS - started)) s"

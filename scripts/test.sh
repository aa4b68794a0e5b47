#!/usr/bin/env bash
# Sets up and runs every test tier:
#   unit         GoogleTest through ctest
#   integration  pytest against the real binary, FerretDB and the real tools
#   browser      pytest + Playwright driving the real page in Chromium
# Every tier runs even when an earlier one fails; the exit status is non-zero
# when any of them failed. Logs and screenshots go to test-output/.
set -uo pipefail

REPO="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$REPO"
BUILD="$REPO/build"
OUT="$REPO/test-output"
CACHE="${KESTRUNE_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/kestrune}"
JOBS="$(nproc 2>/dev/null || echo 2)"

bash scripts/setup.sh || { echo "test: setup failed" >&2; exit 1; }
# shellcheck source=/dev/null
source "$CACHE/env.sh"

# Paths relative to the checkout, so a fresh clone elsewhere reuses the
# compiler cache.
export CCACHE_BASEDIR="$REPO"
cmake -S "$REPO" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null \
  || { echo "test: cmake configure failed" >&2; exit 1; }
ninja -C "$BUILD" -j "$JOBS" || { echo "test: build failed" >&2; exit 1; }

rm -rf "$OUT"
mkdir -p "$OUT"
export KESTRUNE_BUILD_DIR="$BUILD"

failed=()
summaries=()

# Keeps the last line of a runner's output that looks like its summary.
remember() {
  local name="$1" log="$2" pattern="$3" line
  line="$(grep -E "$pattern" "$log" | tail -n 1)"
  summaries+=("$name: ${line:-(no summary line; see $log)}")
}

has_tests() { compgen -G "$1/test_*.py" >/dev/null || compgen -G "$1/*_test.py" >/dev/null; }

echo "== unit tests"
ctest --test-dir "$BUILD" --output-on-failure --no-tests=error --timeout 300 -j "$JOBS" 2>&1 \
  | tee "$OUT/unit.log"
[ "${PIPESTATUS[0]}" -eq 0 ] || failed+=(unit)
remember unit "$OUT/unit.log" 'tests passed|tests failed|No tests were found'

for tier in integration browser; do
  dir="tests/$tier"
  if ! has_tests "$dir"; then
    summaries+=("$tier: no test files in $dir")
    continue
  fi
  echo "== $tier tests"
  "$KESTRUNE_VENV/bin/pytest" "$dir" --basetemp="$OUT/$tier-tmp" \
    --junitxml="$OUT/$tier.xml" 2>&1 | tee "$OUT/$tier.log"
  # Exit 5 (nothing collected) is a failure here: the folder has test files.
  [ "${PIPESTATUS[0]}" -eq 0 ] || failed+=("$tier")
  remember "$tier" "$OUT/$tier.log" '^=+ .*(passed|failed|error|skipped|no tests ran).* in [0-9.]+s'
done

echo
echo "== summary"
for s in "${summaries[@]}"; do echo "$s"; done
if [ ${#failed[@]} -gt 0 ]; then
  echo "FAILED: ${failed[*]}"
  exit 1
fi
echo "all test tiers passed"

#!/usr/bin/env bash
# Runs bench/archive_bench.py with the project's Python environment (the dump
# generator needs the bson package). Arguments are passed on.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
cache="${KESTRUNE_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/kestrune}"
[ -f "$cache/env.sh" ] && . "$cache/env.sh"
py="${KESTRUNE_VENV:-$cache/venv-1}/bin/python"
[ -x "$py" ] || { echo "no Python environment at $py: run scripts/setup.sh" >&2; exit 1; }
exec "$py" "$here/archive_bench.py" "$@"

#!/usr/bin/env bash
# Installs what the build, the service and the tests need. Safe to run again:
# every step checks first and does its work only when something is missing.
#
#   scripts/setup.sh                 everything
#   scripts/setup.sh packages tools  only the named parts
#
# Parts:
#   packages  Debian packages (compilers, libraries, chromium, ...)
#   venv      Python environment for the integration and browser tests
#   ferretdb  FerretDB, the MongoDB-wire server used by the tests and by
#             scripts/run.sh when no MongoDB answers
#   tools     mongodump and mongorestore, the tools the service runs
#
# Everything built lives outside the checkout, in a cache folder keyed by
# version (default ${XDG_CACHE_HOME:-~/.cache}/kestrune), so a fresh clone
# does not rebuild it. The last step writes <cache>/env.sh, which exports
# KESTRUNE_CACHE, KESTRUNE_VENV, KESTRUNE_FERRETDB and KESTRUNE_TOOLS_BIN.
set -euo pipefail

FERRETDB_VERSION=v1.24.2
# mongo-tools release tags (100.x.y) are not Go module versions, so the tools
# are pinned by pseudo-version: the newest commit the Go module proxy serves,
# from the 100.12 line (after 100.12.2).
MONGO_TOOLS_VERSION=v0.0.0-20250715155915-887641268977
MONGO_TOOLS_LABEL=100.12.2-887641268977

PYTHON_PACKAGES=(
  pytest==9.2.0
  requests==2.34.2
  websocket-client==1.9.2
  pymongo==4.20.3
  cryptography==51.0.1
  playwright==1.66.0
  pytest-timeout==2.4.0
)

APT_PACKAGES=(
  build-essential cmake ninja-build pkg-config ccache git ca-certificates
  libboost1.81-dev libboost-json1.81-dev libboost-url1.81-dev
  libmongoc-dev libbson-dev libssl-dev zlib1g-dev openssl
  libgtest-dev libgmock-dev libbenchmark-dev
  python3 python3-venv
  zip unzip pigz time
  chromium
)

CACHE="${KESTRUNE_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/kestrune}"
VENV="$CACHE/venv-1"
FERRET_DIR="$CACHE/ferretdb-$FERRETDB_VERSION"
FERRET="$FERRET_DIR/ferretdb"
TOOLS="$CACHE/mongo-tools-$MONGO_TOOLS_VERSION"

say() { echo "setup: $*" >&2; }
die() { echo "setup: ERROR: $*" >&2; exit 1; }
current_step="start"
trap 'rc=$?; [ $rc -ne 0 ] && echo "setup: FAILED during: $current_step (exit $rc)" >&2' EXIT

# Runs a noisy command with its output in a log file; on failure prints the
# end of the log and stops.
run_logged() {
  local log="$1"; shift
  if ! "$@" >>"$log" 2>&1; then
    echo "setup: command failed: $*" >&2
    tail -n 40 "$log" >&2 || true
    return 1
  fi
}

as_root() {
  if [ "$(id -u)" -eq 0 ]; then
    "$@"
  elif command -v sudo >/dev/null 2>&1; then
    sudo "$@"
  else
    die "root rights needed for: $* (run as root or install sudo)"
  fi
}

step_packages() {
  current_step="Debian packages"
  command -v dpkg-query >/dev/null 2>&1 || die "dpkg-query not found: this script expects Debian 12"
  local missing=() p
  for p in "${APT_PACKAGES[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  if [ ${#missing[@]} -eq 0 ]; then
    return
  fi
  say "installing Debian packages: ${missing[*]}"
  local log="$CACHE/logs/apt.log"
  : >"$log"
  run_logged "$log" as_root env DEBIAN_FRONTEND=noninteractive apt-get update -q
  run_logged "$log" as_root env DEBIAN_FRONTEND=noninteractive \
    apt-get install -y -q --no-install-recommends "${missing[@]}"
  for p in "${missing[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" \
      || die "package $p is still not installed"
  done
}

step_venv() {
  current_step="Python environment"
  local want have=""
  want="$(printf '%s\n' "${PYTHON_PACKAGES[@]}")"
  [ -f "$VENV/.complete" ] && have="$(cat "$VENV/.complete")"
  if [ -x "$VENV/bin/python" ] && [ -x "$VENV/bin/pytest" ] && [ "$have" = "$want" ] \
     && "$VENV/bin/python" -c 'import pytest, requests, websocket, pymongo, cryptography, playwright' 2>/dev/null; then
    return
  fi
  command -v python3 >/dev/null 2>&1 || die "python3 not found (run: scripts/setup.sh packages)"
  say "preparing Python environment in $VENV"
  rm -f "$VENV/.complete"
  if [ ! -x "$VENV/bin/python" ]; then
    python3 -m venv "$VENV" || die "python3 -m venv failed (is python3-venv installed?)"
  fi
  local log="$CACHE/logs/pip.log"
  : >"$log"
  run_logged "$log" "$VENV/bin/python" -m pip install -q --upgrade pip
  # Playwright drives Debian's chromium; no browser download is needed.
  run_logged "$log" "$VENV/bin/python" -m pip install -q "${PYTHON_PACKAGES[@]}"
  "$VENV/bin/python" -c 'import pytest, requests, websocket, pymongo, cryptography, playwright' \
    || die "Python packages installed but do not import"
  printf '%s\n' "$want" >"$VENV/.complete"
}

find_go() {
  if command -v go >/dev/null 2>&1; then
    command -v go
  elif [ -x /usr/local/go/bin/go ]; then
    echo /usr/local/go/bin/go
  else
    die "Go (1.24 or newer) is needed to build FerretDB and mongo-tools; install it into /usr/local/go or put it on PATH"
  fi
}

# Builds one main package of a Go module into an output path, from a scratch
# module that depends on it. Building from a scratch module (rather than with
# `go install pkg@version`) keeps the dependency versions pinned by the
# module's own go.mod and lets one fall back to a pseudo-version.
#   go_build_from <scratch dir> <log> <module> <version> <ldflags> <package> <output> [<package> <output>...]
go_build_from() {
  local scratch="$1" log="$2" module="$3" version="$4" ldflags="$5"; shift 5
  local go; go="$(find_go)"
  mkdir -p "$scratch"
  : >"$log"
  (
    cd "$scratch"
    # No toolchain downloads: build with the Go that is installed.
    export GOTOOLCHAIN=local GOFLAGS=-mod=mod
    [ -f go.mod ] || run_logged "$log" "$go" mod init kestrune.local/build
    run_logged "$log" "$go" get "$module@$version" \
      || die "could not fetch $module@$version (see $log)"
    while [ $# -gt 0 ]; do
      local pkg="$1" out="$2"; shift 2
      run_logged "$log" "$go" build -trimpath -ldflags "$ldflags" -o "$out.tmp" "$pkg"
      mv -f "$out.tmp" "$out"
    done
  )
}

ferretdb_works() { [ -x "$FERRET" ] && "$FERRET" --version >/dev/null 2>&1; }

step_ferretdb() {
  current_step="FerretDB $FERRETDB_VERSION"
  ferretdb_works && return
  say "building FerretDB $FERRETDB_VERSION (a few minutes the first time)"
  local go log="$CACHE/logs/ferretdb.log" src="$FERRET_DIR/src" dir
  go="$(find_go)"
  : >"$log"
  mkdir -p "$FERRET_DIR"
  # FerretDB refuses to start unless its build carries build/version/version.txt,
  # which the published module lacks: build from a writable copy of the module
  # with that file added (the module's own go.mod and go.sum pin the rest).
  dir="$(GOTOOLCHAIN=local GOFLAGS=-mod=mod "$go" mod download -json \
           "github.com/FerretDB/FerretDB@$FERRETDB_VERSION" 2>>"$log" \
         | sed -n 's/^[[:space:]]*"Dir": "\(.*\)",$/\1/p')"
  [ -n "$dir" ] && [ -d "$dir" ] || die "could not fetch FerretDB $FERRETDB_VERSION (see $log)"
  rm -rf "$src"
  cp -r "$dir" "$src"
  chmod -R u+w "$src"
  echo "$FERRETDB_VERSION" >"$src/build/version/version.txt"
  echo "kestrune" >"$src/build/version/package.txt"
  (
    cd "$src"
    export GOTOOLCHAIN=local GOFLAGS=-mod=mod
    run_logged "$log" "$go" build -trimpath -o "$FERRET.tmp" ./cmd/ferretdb
  )
  mv -f "$FERRET.tmp" "$FERRET"
  rm -rf "$src"
  ferretdb_works || die "the built $FERRET does not run (see $log)"
}

tools_work() {
  [ -x "$TOOLS/bin/mongodump" ] && [ -x "$TOOLS/bin/mongorestore" ] \
    && "$TOOLS/bin/mongodump" --version >/dev/null 2>&1 \
    && "$TOOLS/bin/mongorestore" --version >/dev/null 2>&1
}

step_tools() {
  current_step="mongo-tools $MONGO_TOOLS_LABEL"
  tools_work && return
  say "building mongodump and mongorestore ($MONGO_TOOLS_LABEL)"
  mkdir -p "$TOOLS/bin"
  go_build_from "$TOOLS/src" "$CACHE/logs/mongo-tools.log" \
    github.com/mongodb/mongo-tools "$MONGO_TOOLS_VERSION" \
    "-X main.VersionStr=$MONGO_TOOLS_LABEL -X main.GitCommit=${MONGO_TOOLS_VERSION##*-}" \
    github.com/mongodb/mongo-tools/mongodump/main "$TOOLS/bin/mongodump" \
    github.com/mongodb/mongo-tools/mongorestore/main "$TOOLS/bin/mongorestore"
  tools_work || die "the built mongodump/mongorestore do not run (see $CACHE/logs/mongo-tools.log)"
}

write_env() {
  current_step="env.sh"
  local tmp="$CACHE/env.sh.tmp.$$"
  {
    echo "# Written by scripts/setup.sh"
    echo "export KESTRUNE_CACHE=\"$CACHE\""
    echo "export KESTRUNE_VENV=\"$VENV\""
    echo "export KESTRUNE_FERRETDB=\"$FERRET\""
    echo "export KESTRUNE_TOOLS_BIN=\"$TOOLS/bin\""
  } >"$tmp"
  mv -f "$tmp" "$CACHE/env.sh"
}

parts=("$@")
[ ${#parts[@]} -gt 0 ] || parts=(packages venv ferretdb tools)
mkdir -p "$CACHE/logs"
# One setup at a time per cache (several checkouts may share it).
exec 9>"$CACHE/.setup.lock"
flock 9
for part in "${parts[@]}"; do
  case "$part" in
    packages) step_packages ;;
    venv) step_venv ;;
    ferretdb) step_ferretdb ;;
    tools) step_tools ;;
    *) die "unknown part '$part' (known: packages venv ferretdb tools)" ;;
  esac
done
write_env
current_step="done"
say "ready (${parts[*]}; cache $CACHE)"

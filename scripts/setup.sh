#!/usr/bin/env bash
# Installs everything the build and the tests need, idempotently.
# Debian packages once per machine, a Python virtual environment and the
# Go-built servers/tools in a cache folder outside the checkout.
set -euo pipefail

CACHE="${KESTRUNE_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/kestrune}"
FERRETDB_VERSION=v1.24.2
MONGO_TOOLS_VERSION=100.18.0
MONGO_TOOLS_PSEUDO=v0.0.0-20260812163951-21a342dfee64

mkdir -p "$CACHE"

APT_PACKAGES=(
  build-essential cmake ninja-build pkg-config ccache
  libboost1.81-dev libboost-json1.81-dev libboost-url1.81-dev
  libmongoc-dev libbson-dev libssl-dev zlib1g-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  python3-venv zip unzip pigz time
  chromium
)

need_apt=()
for p in "${APT_PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || need_apt+=("$p")
done
if [ ${#need_apt[@]} -gt 0 ]; then
  echo "setup: installing Debian packages: ${need_apt[*]}"
  SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO=sudo
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${need_apt[@]}" >/dev/null
fi

# Python test environment
VENV="$CACHE/venv-1"
if [ ! -x "$VENV/bin/pytest" ] || [ ! -f "$VENV/.complete" ]; then
  echo "setup: creating Python environment in $VENV"
  python3 -m venv "$VENV"
  "$VENV/bin/pip" install -q --upgrade pip
  "$VENV/bin/pip" install -q pytest requests websocket-client pymongo cryptography playwright
  touch "$VENV/.complete"
fi

# FerretDB (test and fallback MongoDB server)
FERRET="$CACHE/ferretdb-$FERRETDB_VERSION/ferretdb"
if [ ! -x "$FERRET" ]; then
  echo "setup: building FerretDB $FERRETDB_VERSION"
  mkdir -p "$(dirname "$FERRET")"
  GOBIN="$(dirname "$FERRET")" GOFLAGS=-mod=mod go install "github.com/FerretDB/FerretDB/cmd/ferretdb@$FERRETDB_VERSION"
fi

# mongodump / mongorestore
TOOLS="$CACHE/mongo-tools-$MONGO_TOOLS_VERSION"
if [ ! -x "$TOOLS/bin/mongodump" ] || [ ! -x "$TOOLS/bin/mongorestore" ]; then
  echo "setup: building mongo-tools $MONGO_TOOLS_VERSION"
  scratch="$TOOLS/src"
  mkdir -p "$scratch" "$TOOLS/bin"
  (
    cd "$scratch"
    [ -f go.mod ] || go mod init kestrune.local/tools >/dev/null 2>&1
    go get "github.com/mongodb/mongo-tools@$MONGO_TOOLS_VERSION" >/dev/null 2>&1 \
      || go get "github.com/mongodb/mongo-tools@$MONGO_TOOLS_PSEUDO"
    go build -o "$TOOLS/bin/mongodump" github.com/mongodb/mongo-tools/mongodump/main
    go build -o "$TOOLS/bin/mongorestore" github.com/mongodb/mongo-tools/mongorestore/main
  )
fi

cat > "$CACHE/env.sh" <<ENV
export KESTRUNE_CACHE="$CACHE"
export KESTRUNE_VENV="$VENV"
export KESTRUNE_FERRETDB="$FERRET"
export KESTRUNE_TOOLS_BIN="$TOOLS/bin"
ENV
echo "setup: done ($CACHE)"

#!/usr/bin/env bash
# Sets up, builds and runs the service in the repository root (beside
# index.html; backups go to ./backups by default).
#
# Settings (environment):
#   KESTRUNE_MONGODB_URI           the service's MongoDB (default mongodb://localhost:27017).
#                                  When nothing answers there and the host is this
#                                  machine, FerretDB is started on that port with its
#                                  data in data/ferretdb/, and stopped with the service.
#   KESTRUNE_ENCRYPTION_KEY(_FILE) the key of a configuration created on first start.
#                                  When neither is set, data/encryption.key is used,
#                                  and made (random, mode 0600) if no configuration
#                                  exists yet.
set -euo pipefail

REPO="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$REPO"
BUILD="$REPO/build"
DATA="$REPO/data"
CACHE="${KESTRUNE_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/kestrune}"
URI="${KESTRUNE_MONGODB_URI:-mongodb://localhost:27017}"

say() { echo "run: $*" >&2; }

bash scripts/setup.sh packages tools
# shellcheck source=/dev/null
source "$CACHE/env.sh"
# Paths relative to the checkout, so a fresh clone elsewhere reuses the
# compiler cache.
export CCACHE_BASEDIR="$REPO"
cmake -S "$REPO" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
ninja -C "$BUILD" kestrune

# host and port of the first host in the connection string
hostport="${URI#*://}"
hostport="${hostport##*@}"       # credentials
hostport="${hostport%%/*}"
hostport="${hostport%%\?*}"
hostport="${hostport%%,*}"       # first of several hosts
case "$hostport" in
  \[*\]:*) MONGO_HOST="${hostport%%]*}"; MONGO_HOST="${MONGO_HOST#[}"; MONGO_PORT="${hostport##*]:}" ;;
  \[*\])   MONGO_HOST="${hostport#[}"; MONGO_HOST="${MONGO_HOST%]}"; MONGO_PORT=27017 ;;
  *:*)     MONGO_HOST="${hostport%%:*}"; MONGO_PORT="${hostport##*:}" ;;
  *)       MONGO_HOST="$hostport"; MONGO_PORT=27017 ;;
esac

answers() { timeout 2 bash -c "exec 3<>/dev/tcp/$1/$2" 2>/dev/null; }

FERRET_PID=""
SERVICE_PID=""
cleanup() {
  trap - EXIT INT TERM
  if [ -n "$SERVICE_PID" ] && kill -0 "$SERVICE_PID" 2>/dev/null; then
    kill -TERM "$SERVICE_PID" 2>/dev/null || true
    wait "$SERVICE_PID" 2>/dev/null || true
  fi
  if [ -n "$FERRET_PID" ] && kill -0 "$FERRET_PID" 2>/dev/null; then
    say "stopping FerretDB"
    kill -TERM "$FERRET_PID" 2>/dev/null || true
    wait "$FERRET_PID" 2>/dev/null || true
  fi
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

if [[ "$URI" == mongodb+srv://* ]] || answers "$MONGO_HOST" "$MONGO_PORT"; then
  say "using the MongoDB server at $MONGO_HOST:$MONGO_PORT"
else
  case "$MONGO_HOST" in
    localhost|127.*) listen="127.0.0.1:$MONGO_PORT" ;;
    ::1)             listen="[::1]:$MONGO_PORT" ;;
    *) say "nothing answers at $MONGO_HOST:$MONGO_PORT and it is not this machine; starting the service anyway"
       listen="" ;;
  esac
  if [ -n "$listen" ]; then
    bash scripts/setup.sh ferretdb
    source "$CACHE/env.sh"
    mkdir -p "$DATA/ferretdb/data" "$DATA/ferretdb/state"
    say "nothing answers at $MONGO_HOST:$MONGO_PORT: starting FerretDB there (data in data/ferretdb/, log data/ferretdb/ferretdb.log)"
    "$KESTRUNE_FERRETDB" --handler=sqlite --sqlite-url="file:$DATA/ferretdb/data/" \
      --state-dir="$DATA/ferretdb/state" --listen-addr="$listen" \
      --telemetry=disable --debug-addr=- --log-level=warn \
      >>"$DATA/ferretdb/ferretdb.log" 2>&1 &
    FERRET_PID=$!
    for _ in $(seq 1 300); do
      answers "$MONGO_HOST" "$MONGO_PORT" && break
      kill -0 "$FERRET_PID" 2>/dev/null || { tail -n 20 "$DATA/ferretdb/ferretdb.log" >&2; say "FerretDB did not start"; exit 1; }
      sleep 0.1
    done
    answers "$MONGO_HOST" "$MONGO_PORT" || { say "FerretDB does not answer at $listen"; exit 1; }
  fi
fi

# The key of a configuration made on first start. The service reads it only
# when it creates the configuration, so an existing key file is always handed
# over; a new one is made only when there is no configuration to use yet.
if [ -z "${KESTRUNE_ENCRYPTION_KEY:-}" ] && [ -z "${KESTRUNE_ENCRYPTION_KEY_FILE:-}" ]; then
  KEY_FILE="$DATA/encryption.key"
  config_exists() {
    local n
    n="$("$KESTRUNE_TOOLS_BIN/mongodump" --uri="$URI" --db=backup_manager --collection=config \
           --query='{"_id":"main"}' --out=- 2>/dev/null | wc -c)" || return 1
    [ "$n" -gt 0 ]
  }
  if [ -f "$KEY_FILE" ]; then
    export KESTRUNE_ENCRYPTION_KEY_FILE="$KEY_FILE"
    say "encryption key file: $KEY_FILE (used only if the configuration is created now)"
  elif config_exists; then
    say "using the encryption key of the existing configuration"
  else
    mkdir -p "$DATA"
    (umask 077 && openssl rand -base64 32 | tr -d '\n' >"$KEY_FILE.tmp")
    chmod 600 "$KEY_FILE.tmp"
    mv "$KEY_FILE.tmp" "$KEY_FILE"
    export KESTRUNE_ENCRYPTION_KEY_FILE="$KEY_FILE"
    say "generated a new encryption key in $KEY_FILE"
    say "WARNING: keep a copy of this file somewhere safe. It is the password of the"
    say "         service, and the backups can't be opened without it."
  fi
fi

export KESTRUNE_MONGODB_URI="$URI"
"$BUILD/kestrune" &
SERVICE_PID=$!
status=0
wait "$SERVICE_PID" || status=$?
SERVICE_PID=""
exit "$status"

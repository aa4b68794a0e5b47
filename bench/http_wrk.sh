#!/usr/bin/env bash
# Request rate of the page ("/") under wrk: the service against nginx serving
# the same index.html from another loopback port, in one run.
#
#   bench/http_wrk.sh [duration] [connections]      (defaults 10s, 256)
#
# Needs wrk and nginx (Debian packages), the built binary (KESTRUNE_BUILD_DIR,
# default build/) and the environment of scripts/setup.sh (FerretDB, venv).
set -euo pipefail

REPO="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
DURATION="${1:-10s}"
CONNS="${2:-256}"
CACHE="${KESTRUNE_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/kestrune}"
# shellcheck source=/dev/null
source "$CACHE/env.sh"
for tool in wrk nginx; do
  command -v "$tool" >/dev/null || { echo "$tool not installed (apt-get install $tool)" >&2; exit 1; }
done

WORK="$(mktemp -d)"
SVC_PID=""
NGINX_PID=""
cleanup() {
  [ -n "$NGINX_PID" ] && kill "$NGINX_PID" 2>/dev/null && wait "$NGINX_PID" 2>/dev/null || true
  exec 7>&- 2>/dev/null || true     # closing stdin stops the service and FerretDB
  [ -n "$SVC_PID" ] && wait "$SVC_PID" 2>/dev/null || true
  [ -n "${KEEP_WORK:-}" ] || rm -rf "$WORK"
}
trap cleanup EXIT

ulimit -n 65536 2>/dev/null || true

# One copy of the page for both servers.
mkdir -p "$WORK/www" "$WORK/nginx"
cp "$REPO/index.html" "$WORK/www/index.html"
chmod 755 "$WORK" "$WORK/www"; chmod 644 "$WORK/www/index.html"  # nginx workers drop root

# The service (and its FerretDB), running until fd 7 closes.
mkfifo "$WORK/svc.in"
"$KESTRUNE_VENV/bin/python" "$REPO/bench/bench_service.py" "$WORK/www/index.html" <"$WORK/svc.in" >"$WORK/svc.out" &
SVC_PID=$!
exec 7>"$WORK/svc.in"
for _ in $(seq 1 300); do
  grep -q '^port ' "$WORK/svc.out" 2>/dev/null && break
  kill -0 "$SVC_PID" 2>/dev/null || { echo "service did not start" >&2; exit 1; }
  sleep 0.1
done
SVC_PORT="$(awk '/^port /{print $2}' "$WORK/svc.out")"

# nginx with the same page, one worker per core, no access log.
NGINX_PORT="$("$KESTRUNE_VENV/bin/python" -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')"
cat >"$WORK/nginx/nginx.conf" <<EOF
worker_processes auto;
daemon off;
pid $WORK/nginx/nginx.pid;
error_log $WORK/nginx/error.log warn;
events { worker_connections 4096; }
http {
  access_log off;
  sendfile on;
  tcp_nopush on;
  keepalive_requests 1000000;
  types { text/html html; }
  client_body_temp_path $WORK/nginx/body;
  proxy_temp_path $WORK/nginx/proxy;
  fastcgi_temp_path $WORK/nginx/fastcgi;
  uwsgi_temp_path $WORK/nginx/uwsgi;
  scgi_temp_path $WORK/nginx/scgi;
  server {
    listen 127.0.0.1:$NGINX_PORT;
    root $WORK/www;
    location = / { try_files /index.html =404; }
  }
}
EOF
nginx -c "$WORK/nginx/nginx.conf" -e "$WORK/nginx/error.log" &
NGINX_PID=$!
for _ in $(seq 1 100); do
  (exec 3<>"/dev/tcp/127.0.0.1/$NGINX_PORT") 2>/dev/null && break
  sleep 0.05
done

# Same bytes from both?
curl -s -o "$WORK/page.svc" "http://127.0.0.1:$SVC_PORT/"; curl -s -o "$WORK/page.nginx" "http://127.0.0.1:$NGINX_PORT/"
cmp "$WORK/page.svc" "$WORK/page.nginx" \
  || { echo "the two servers answer different pages" >&2; exit 1; }

rate() {
  wrk -t2 -c"$CONNS" -d"$DURATION" "http://127.0.0.1:$1/" | tee "$WORK/wrk.$1" >&2
  awk '/^Requests\/sec:/{print $2}' "$WORK/wrk.$1"
}

echo "page: $(wc -c <"$WORK/www/index.html") bytes; wrk -t2 -c$CONNS -d$DURATION; $(nproc) cores" >&2
echo "--- kestrune (port $SVC_PORT)" >&2
SVC_RATE="$(rate "$SVC_PORT")"
echo "--- nginx $(nginx -v 2>&1 | sed 's/.*\///') (port $NGINX_PORT)" >&2
NGINX_RATE="$(rate "$NGINX_PORT")"

printf 'kestrune %s req/s, nginx %s req/s, ratio kestrune/nginx %.2f\n' "$SVC_RATE" "$NGINX_RATE" \
  "$(awk -v a="$SVC_RATE" -v b="$NGINX_RATE" 'BEGIN{print a/b}')"

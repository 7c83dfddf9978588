# SPDX-License-Identifier: MIT
# What the browser tests' scripts share, sourced by them: skipping where
# Chromium is not installed, a free port, and waiting for a page server
# to say it serves.

skip() { echo "SKIP: $*"; exit 77; }

need_chromium() {
  local program
  for program in /usr/bin/chromium /usr/bin/chromedriver; do
    [ -x "$program" ] || skip "$program is not installed (scripts/setup.sh installs chromium and chromium-driver)"
  done
}

# A port nobody listens on (in a namespace of our own: any).
free_port() {
  /usr/bin/python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# Waits up to 5 s for the server's log LOG to say that it serves.
wait_serving() { # LOG
  local _
  for _ in $(seq 100); do
    grep -q 'serving http' "$1" && break
    sleep 0.05
  done
}

# Stops the processes PID... that the test started, each waited for.
stop_processes() { # PID...
  local pid
  for pid in "$@"; do
    kill -TERM "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
}

# Sourced by the scripts that run the tests. The driver logs every line to
# syslog; on a machine with no syslog daemon (a container, CI) the C library
# writes each line to /dev/console instead, and a serial console there takes
# every line of every test process one at a time, which slows the tests and
# stalls them under load. start_syslog_sink BUILD_DIR runs that build's
# zel-syslog-sink (platform/syslog_sink), which listens at /dev/log and drops
# what arrives, until the script ends; it does nothing where a logger listens
# already, where /dev is not writable or where the build has no sink.
start_syslog_sink() {
  local bin="$1/platform/syslog_sink/zel-syslog-sink" out i
  [ -x "$bin" ] && [ -w /dev ] || return 0
  out=$(mktemp)
  # Its parent is this shell: it ends when the script does, however it ends.
  "$bin" >"$out" 2>&1 &
  local pid=$!
  for i in $(seq 1 100); do
    if grep -q . "$out"; then break; fi
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.05
  done
  if grep -q '^listening$' "$out"; then
    echo "-- no syslog daemon on this machine: its socket /dev/log is a sink until the end of this run"
  fi
  rm -f "$out"
}

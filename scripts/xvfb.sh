# Sourced: start_xvfb starts a private X server and exports DISPLAY; it stops with the shell.
# x_answers tells whether the server on DISPLAY is still ours and still takes a client.
start_xvfb() {
  local numberfile i n=
  numberfile=$(mktemp)
  # -displayfd: the server takes the first free number itself and writes it once it listens,
  # so runs started together never share one. -noreset: without it the server resets whenever
  # its last client leaves and drops a connection that arrives meanwhile; a test's own
  # looks at the display are often the only other client.
  Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp -noreset 3>"$numberfile" >/dev/null 2>&1 &
  XVFB_PID=$!
  trap 'kill $XVFB_PID 2>/dev/null || true' EXIT
  for i in $(seq 300); do
    kill -0 "$XVFB_PID" 2>/dev/null || break
    n=$(head -n 1 "$numberfile")
    if [[ -n $n ]]; then
      export DISPLAY=":$n"
      x_answers && break
    fi
    sleep 0.1
  done
  rm -f "$numberfile"
  x_answers && return 0
  kill "$XVFB_PID" 2>/dev/null || true
  echo "no X server could be started" >&2
  return 1
}

# Only our own server counts: a number that another server took after ours ended is not ours.
x_answers() {
  [[ -n ${XVFB_PID:-} ]] && kill -0 "$XVFB_PID" 2>/dev/null && xdpyinfo >/dev/null 2>&1 &&
    kill -0 "$XVFB_PID" 2>/dev/null
}

# Sourced: start_xvfb starts a private X server and exports DISPLAY; it stops with the shell.
# x_answers tells whether the server on DISPLAY still takes a client.
start_xvfb() {
  local n i
  for n in $(seq 90 120); do
    [[ -e /tmp/.X11-unix/X$n || -e /tmp/.X$n-lock ]] && continue
    Xvfb ":$n" -screen 0 1280x1024x24 -nolisten tcp >/dev/null 2>&1 &
    XVFB_PID=$!
    trap 'kill $XVFB_PID 2>/dev/null || true' EXIT
    export DISPLAY=":$n"
    # Ready once it takes a client; a server that ends lost the number to another: next one.
    for i in $(seq 300); do
      x_answers && return 0
      kill -0 "$XVFB_PID" 2>/dev/null || break
      sleep 0.1
    done
    kill "$XVFB_PID" 2>/dev/null || true
  done
  echo "no X server could be started" >&2
  return 1
}

x_answers() { xdpyinfo >/dev/null 2>&1; }

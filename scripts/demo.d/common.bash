# Shared by the demo parts that drive a running Tollvane (sourced after STAGE is set; the driver
# runs only the *.sh files of this folder). The stand-in taxpayer and disk, the screenshots folder,
# a private copy of the staged program, its settings, its start and the clean-up on exit.
TAXNO=91330100MA2KTEST01
KEYNO=661700000001
CAPTION="税控盘$KEYNO"
# "S3cret-pw", the cloud stand-in's password for the merchant, under the program's default key.
FPPWD=05578D6E0EA3691A4F0FC051A3C83677
BUILD=$(dirname "$STAGE")
SHOTS="$BUILD/screenshots"
mkdir -p "$SHOTS"

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }
wait_for() {  # wait_for SECONDS COMMAND...
  local limit=$1; shift
  for _ in $(seq $((limit * 5))); do "$@" && return 0; sleep 0.2; done
  return 1
}

# demo_copy PREFIX: a copy of the staged program in a short private folder WORK (the window
# endpoints are Unix sockets below it); PIDS collects the stand-ins started, TV_PID is Tollvane.
# On exit Tollvane, the companions started from the copy and the stand-ins are stopped and the
# folder removed.
demo_copy() {
  WORK=$(mktemp -d "/tmp/$1.XXXXXX")
  PIDS=()
  TV_PID=""
  trap demo_cleanup EXIT
  cp -a "$STAGE/app" "$WORK/app"
  mkdir -p "$WORK/tmp" "$WORK/run"
  chmod 700 "$WORK/run"
  LOG="$WORK/tmp/Veltranelog/log_$(date +%Y%m%d).txt"
}
demo_cleanup() {
  if [ -n "$TV_PID" ] && kill -0 "$TV_PID" 2>/dev/null; then kill -TERM "$TV_PID" 2>/dev/null || true; wait "$TV_PID" 2>/dev/null || true; fi
  # The companions of this copy only (their program files lie in it).
  for pid in $(ls /proc | grep -E '^[0-9]+$'); do
    exe=$(readlink "/proc/$pid/exe" 2>/dev/null || true)
    case "$exe" in "$WORK"/*) kill -TERM "$pid" 2>/dev/null || true ;; esac
  done
  for pid in "${PIDS[@]}"; do kill -TERM "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; done
  rm -rf "$WORK"
}

# demo_settings KEY=VALUE...: the keys at the head of [SETTING] of the copy's program INI (GBK,
# CRLF), in place of where they stood; and the stand-in disk's set.ini.
demo_settings() {
  python3 - "$WORK/app/Tollvane.INI" "$@" <<'PY'
import sys
path, pairs = sys.argv[1], sys.argv[2:]
keys = dict(p.split("=", 1) for p in pairs)
text = open(path, encoding="gbk").read().replace("\r\n", "\n")
out = []
for l in text.split("\n"):
    if l.split("=")[0].strip().lower() in keys:
        continue
    out.append(l)
    if l.strip().upper() == "[SETTING]":
        out += ["%s=%s" % kv for kv in keys.items()]
open(path, "w", encoding="gbk", newline="\r\n").write("\n".join(out))
PY
  mkdir -p "$WORK/app/$TAXNO"
  printf '[SETTING]\r\nkeytype=0\r\nskp_kl=88888888\r\nskp_keypwd=12345678\r\n' >"$WORK/app/$TAXNO/set.ini"
}

# demo_start: Tollvane from the copy, in its own folders, message boxes recorded and confirmed;
# true once its main window is there (within a minute).
demo_start() {
  export TMPDIR="$WORK/tmp" XDG_RUNTIME_DIR="$WORK/run" TV_REGISTRY_ROOT="$WORK/reg"
  export TV_AUTOANSWER="$WORK/boxes.txt" TV_AUTOANSWER_ACCEPT=1
  (cd "$WORK" && exec "$WORK/app/Tollvane" >"$WORK/tollvane.out" 2>&1) &
  TV_PID=$!
  wait_for 60 "$STAGE/tools/winmsg" --class TfrmMain --title "$CAPTION" --find >/dev/null 2>&1
}

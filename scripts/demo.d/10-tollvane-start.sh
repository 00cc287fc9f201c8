#!/usr/bin/env bash
# Tollvane's start-up: the program starts from a copy of the staged tree on a virtual screen, reads
# the taxpayer and key numbers from the certificate-device stand-in, logs in to the cloud stand-in
# with the device, shows "税控盘" and the key number in its caption and writes its first
# heart-beat. A screenshot goes to the build folder's screenshots/; then the program is stopped.
set -euo pipefail
STAGE=$(cd "$1" && pwd)
BUILD=$(dirname "$STAGE")
SHOTS="$BUILD/screenshots"
mkdir -p "$SHOTS"
TAXNO=91330100MA2KTEST01
KEYNO=661700000001
CAPTION="税控盘$KEYNO"

WORK=$(mktemp -d /tmp/tv-demo.XXXXXX)
CLOUD_PID=""
cleanup() {
  if [ -n "$CLOUD_PID" ]; then kill "$CLOUD_PID" 2>/dev/null || true; wait "$CLOUD_PID" 2>/dev/null || true; fi
  rm -rf "$WORK"
}
trap cleanup EXIT

cp -a "$STAGE/app" "$WORK/app"
mkdir -p "$WORK/tmp" "$WORK/run"
chmod 700 "$WORK/run"

# The cloud stand-in on a free loopback port, knowing the device of the demonstration certificate.
PORT=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
"$STAGE/sim/cloud_server" --port "$PORT" --device "$TAXNO:$KEYNO" --journal "$WORK/cloud.journal" \
  >"$WORK/cloud.out" 2>&1 &
CLOUD_PID=$!
for _ in $(seq 50); do grep -q listening "$WORK/cloud.out" 2>/dev/null && break; sleep 0.1; done
grep -q listening "$WORK/cloud.out" || echo "the cloud stand-in did not start: $(cat "$WORK/cloud.out")"
sed -i "s#^REQURL=[^\r]*#REQURL=http://127.0.0.1:$PORT#; s#^UPURL=[^\r]*#UPURL=http://127.0.0.1:$PORT/upload#" \
  "$WORK/app/SERVER.INI"

cat >"$WORK/run.sh" <<INNER
set -u
export TMPDIR="$WORK/tmp" XDG_RUNTIME_DIR="$WORK/run" TV_REGISTRY_ROOT="$WORK/reg" TV_AUTOANSWER="$WORK/boxes.txt"
cd "$WORK"
"$WORK/app/Tollvane" >"$WORK/tollvane.out" 2>&1 &
PID=\$!
FOUND=0
for _ in \$(seq 150); do
  if "$STAGE/tools/winmsg" --class TfrmMain --title "$CAPTION" --find >/dev/null 2>&1; then FOUND=1; break; fi
  kill -0 \$PID 2>/dev/null || break
  sleep 0.2
done
sleep 1.5
import -window root "$SHOTS/tollvane-start.png" 2>/dev/null || xwd -root -silent | convert xwd:- "$SHOTS/tollvane-start.png"
echo "caption-found=\$FOUND"
kill -TERM \$PID 2>/dev/null
wait \$PID
echo "exit-code=\$?"
INNER
RESULT=$(xvfb-run -a -s "-screen 0 1024x768x24" bash "$WORK/run.sh")

LOG="$WORK/tmp/Veltranelog/log_$(date +%Y%m%d).txt"
if echo "$RESULT" | grep -q "caption-found=1"; then
  echo "Tollvane started; its window caption is \"$CAPTION\" (taxpayer $TAXNO from the certificate)."
else
  echo "Tollvane's window with the caption \"$CAPTION\" did not appear."
fi
echo "first heart-beat: $(grep -a time_main "$WORK/app/heart.ini" | tr -d '\r')"
echo "cloud requests:"
sed 's/^/  /' "$WORK/cloud.journal" 2>/dev/null || echo "  (none)"
echo "message boxes answered:"
if [ -s "$WORK/boxes.txt" ]; then sed 's/^/  /' "$WORK/boxes.txt"; else echo "  (none)"; fi
echo "day log:"
if [ -f "$LOG" ]; then iconv -f GBK -t UTF-8 "$LOG" | tr -d '\r' | sed 's/^/  /'; fi
echo "$RESULT" | grep exit-code | sed 's/^/Tollvane stopped, /'
echo "screenshot: $SHOTS/tollvane-start.png"

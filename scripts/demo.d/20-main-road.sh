#!/usr/bin/env bash
# The main road: Tollvane starts from a copy of the staged tree on a virtual screen, logs in to the
# cloud stand-in, initialises the simulated tax disk, starts its companions, opens the ERP port and
# connects to the MQTT broker. One invoice comes from an ERP client (filekp), one is pushed over
# MQTT and issued after message 1135; both land in the disk's journal and their uploads in the
# cloud's journal. A screenshot goes to the build folder's screenshots/, then Tollvane is closed
# (the close question confirmed) and everything is stopped.
#
# With DEMO_SERVE=1 it prints the endpoints ("erp=", "broker=", "cloud=", "keyno=", "stage="),
# then "ready", and keeps everything running until interrupted.
set -euo pipefail
STAGE=$(cd "$1" && pwd)

# Everything runs on one virtual screen.
if [ -z "${TV_DEMO_INNER:-}" ]; then
  exec xvfb-run -a -s "-screen 0 1024x768x24" env TV_DEMO_INNER=1 bash "$0" "$@"
fi

source "$(dirname "$0")/common.bash"
SERVE=${DEMO_SERVE:-0}
HERE=$(cd "$(dirname "$0")/.." && pwd)
ROOT=$(dirname "$HERE")
ERP_CLIENT="$ROOT/tests/erp/erp_client.py"
FIXTURE="$ROOT/tests/taxdisk/data/request_fixture.xml"
MOSQUITTO=$(command -v mosquitto || echo /usr/sbin/mosquitto)

say() { echo "[main-road] $*"; }
# A short folder: the window endpoints are Unix sockets below it.
demo_copy tvm
trap 'exit 130' INT TERM
mkdir -p "$WORK/upd" "$WORK/broker"
daylog() { [ -f "$LOG" ] && iconv -f GBK -t UTF-8 "$LOG" 2>/dev/null | tr -d '\r' || true; }

# ---- the stand-ins ----
BROKER_PORT=$(free_port)
printf 'listener %s 127.0.0.1\nallow_anonymous true\npersistence false\n%s' "$BROKER_PORT" \
  "$([ "$(id -u)" = 0 ] && echo 'user root')" >"$WORK/broker/mosquitto.conf"
"$MOSQUITTO" -c "$WORK/broker/mosquitto.conf" >"$WORK/broker/out" 2>&1 &
PIDS+=($!)
say "MQTT broker (mosquitto) on 127.0.0.1:$BROKER_PORT"

CLOUD_PORT=$(free_port)
"$STAGE/sim/cloud_server" --port "$CLOUD_PORT" --account "$TAXNO:merchant:S3cret-pw" --device "$TAXNO:$KEYNO" --journal "$WORK/cloud.journal" \
  >"$WORK/cloud.out" 2>&1 &
PIDS+=($!)
wait_for 10 grep -q listening "$WORK/cloud.out" || say "the cloud stand-in did not start: $(cat "$WORK/cloud.out")"
say "cloud stand-in on http://127.0.0.1:$CLOUD_PORT"

UPD_PORT=$(free_port)
"$STAGE/sim/update_server" --port "$UPD_PORT" --root "$WORK/upd" >"$WORK/update.out" 2>&1 &
PIDS+=($!)
say "update server on http://127.0.0.1:$UPD_PORT/fp_upgrade/tollvane/ (nothing newer published)"

# ---- the copy's settings ----
ERP_PORT=$(free_port)
printf '[CONNECT]\r\nREQURL=http://127.0.0.1:%s\r\nUPURL=http://127.0.0.1:%s/upload\r\nKPURL=127.0.0.1:%s\r\n' \
  "$CLOUD_PORT" "$CLOUD_PORT" "$BROKER_PORT" >"$WORK/app/SERVER.INI"
sed -i "s#<url>[^<]*</url>#<url>http://127.0.0.1:$UPD_PORT/fp_upgrade/tollvane/</url>#" "$WORK/app/Upgrade.xml"
demo_settings erpport="$ERP_PORT" mqmode=1 timelog=1 autologin=1 fpname=merchant fpnsr="$TAXNO" fppwd="$FPPWD"

# ---- Tollvane ----
if demo_start; then
  say "Tollvane started (pid $TV_PID) from $WORK/app; main window up, caption \"$CAPTION\""
else
  say "the main window did not appear"; daylog | tail -20; exit 1
fi
wait_for 60 sh -c "iconv -f GBK -t UTF-8 '$LOG' 2>/dev/null | grep -q 'm_is_fill_permin=1'" &&
  say "automatic invoicing entered, service display: 服务已启动...." || say "the service did not start"
daylog | grep -q "m_is_zdkp_permin=1" && say "disk initialised (monitoring query answered), companions Quellon and Wendle started"
if wait_for 40 sh -c "iconv -f GBK -t UTF-8 '$LOG' 2>/dev/null | grep -q '开票功能已启动'"; then
  say "MQTT push client connected to 127.0.0.1:$BROKER_PORT, subscribed to kpts_$KEYNO"
else
  say "MQTT push client not connected"
fi

if [ "$SERVE" = 1 ]; then
  echo "erp=127.0.0.1:$ERP_PORT"
  echo "broker=127.0.0.1:$BROKER_PORT"
  echo "cloud=http://127.0.0.1:$CLOUD_PORT"
  echo "keyno=$KEYNO"
  echo "stage=$WORK/app"
  echo "ready"
  while kill -0 "$TV_PID" 2>/dev/null; do sleep 1; done
  exit 0
fi

# ---- an invoice from an ERP client ----
JOB="$WORK/erp_job.txt"
python3 - "$FIXTURE" "$JOB" DEMOERP0001 <<'PY'
import base64, sys
text = open(sys.argv[1], encoding="utf-8").read()
text = text.replace("<FPQQLSH>TV20240315000001</FPQQLSH>", "<FPQQLSH>%s</FPQQLSH>" % sys.argv[3])
open(sys.argv[2], "w").write("<data>" + base64.b64encode(text.encode("utf-8")).decode() + "</data>\r\n")
PY
REPLY=$(python3 "$ERP_CLIENT" --host 127.0.0.1 --port "$ERP_PORT" --filekp "$JOB" 2>&1 || true)
say "ERP filekp DEMOERP0001 answered: $REPLY"

# ---- an invoice pushed over MQTT ----
BODY=$(sed 's#<FPQQLSH>TV20240315000001</FPQQLSH>#<FPQQLSH>DEMOMQTT0001</FPQQLSH>#' "$FIXTURE")
mosquitto_pub -h 127.0.0.1 -p "$BROKER_PORT" -q 1 -t "kpts_$KEYNO" -m "01$BODY"
say "pushed DEMOMQTT0001 on kpts_$KEYNO"
stored() { find "$WORK" -path '*yun_file*' -name 'DEMOMQTT0001*' 2>/dev/null | grep -q .; }
if wait_for 20 stored; then
  say "the push was stored as a job file: $(find "$WORK" -path '*yun_file*' -name 'DEMOMQTT0001*' | sed "s#$WORK/##")"
else
  say "the push was not stored"
fi
"$STAGE/tools/winmsg" --class TfrmZDKP --title "自动开票" --post 1135 >/dev/null 2>&1 &&
  say "posted 1135 to TfrmZDKP (issue the pending job files)" || say "TfrmZDKP not found"

DISK_JOURNAL="$WORK/app/SKPLib/skp_state.journal"
count() { local n; n=$(grep -ac "$1" "$2" 2>/dev/null) || true; echo "${n:-0}"; }
issued() { count FPKJ "$DISK_JOURNAL"; }
uploads() { count 'UploadInvoice .*result=0' "$WORK/cloud.journal"; }
enough_issued() { [ "$(issued)" -ge 2 ]; }
enough_uploads() { [ "$(uploads)" -ge 2 ]; }
wait_for 60 enough_issued || true
say "invoices issued on the disk: $(issued)"
wait_for 90 enough_uploads || true
say "invoice uploads received by the cloud: $(uploads)"

sleep 1
import -window root "$SHOTS/tollvane-main-road.png" 2>/dev/null ||
  xwd -root -silent | convert xwd:- "$SHOTS/tollvane-main-road.png" 2>/dev/null || true
say "screenshot: $SHOTS/tollvane-main-road.png"

# ---- a clean close ----
"$STAGE/tools/winmsg" --class TfrmMain --title "$CAPTION" --post 16 >/dev/null 2>&1 || true
if wait_for 30 sh -c "! kill -0 $TV_PID 2>/dev/null"; then
  wait "$TV_PID" 2>/dev/null && CODE=0 || CODE=$?
  say "Tollvane closed (exit code $CODE)"
else
  say "Tollvane did not close in time"
fi
TV_PID=""
say "program INI zdkp_permin=$(grep -ai zdkp_permin "$WORK/app/Tollvane.INI" | tr -d '\r' | cut -d= -f2)"

echo "disk journal (requests, result, invoice number):"
python3 - "$DISK_JOURNAL" <<'PY' || true
import json, re, sys
for line in open(sys.argv[1], encoding="utf-8", errors="replace"):
    try:
        e = json.loads(line)
    except ValueError:
        continue
    m = re.search(r"<fphm>(\d+)</fphm>", e.get("answer", ""))
    print("  %s %s returncode=%s%s" % (e.get("time", ""), e.get("id", ""), e.get("returncode", ""),
                                       " fphm=" + m.group(1) if m else ""))
PY
echo "cloud journal:"
sed 's/^/  /' "$WORK/cloud.journal" 2>/dev/null || echo "  (none)"
echo "message boxes answered:"
if [ -s "$WORK/boxes.txt" ]; then sed 's/^/  /' "$WORK/boxes.txt"; else echo "  (none)"; fi
echo "day log (last 40 lines):"
daylog | tail -40 | sed 's/^/  /'

#!/usr/bin/env bash
# The title road: Tollvane starts from a copy of the staged tree on a virtual screen with the cloud
# and invoicing-component stand-ins. A customer's title is handed to the cloud stand-in, message
# 1134 makes Tollvane fetch it into the pending list of its fill page, the row's "填充" hands the
# title to the component stand-in (its journal shows the request) and the row goes. A keyword
# search lists titles in the results window, whose "查看详细" opens a title's details. Pictures of
# the fill page, the results, the details and both posters go to the build folder's screenshots/.
set -euo pipefail
STAGE=$(cd "$1" && pwd)
if [ -z "${TV_DEMO_INNER:-}" ]; then
  exec xvfb-run -a -s "-screen 0 1024x768x24" env TV_DEMO_INNER=1 bash "$0" "$@"
fi
source "$(dirname "$0")/common.bash"
CONTROL=0x43544C31
say() { echo "[title-road] $*"; }

demo_copy tvt
CLOUD_PORT=$(free_port)
"$STAGE/sim/cloud_server" --port "$CLOUD_PORT" --account "$TAXNO:merchant:S3cret-pw" --device "$TAXNO:$KEYNO" \
  --journal "$WORK/cloud.journal" >"$WORK/cloud.out" 2>&1 &
PIDS+=($!)
wait_for 10 grep -q listening "$WORK/cloud.out" || say "the cloud stand-in did not start"
COMP_PORT=$(free_port)
"$STAGE/sim/component_sim" --port "$COMP_PORT" --journal "$WORK/component.journal" >"$WORK/component.out" 2>&1 &
PIDS+=($!)
wait_for 10 grep -q listening "$WORK/component.out" || say "the component stand-in did not start"
say "cloud stand-in on 127.0.0.1:$CLOUD_PORT, invoicing-component stand-in on 127.0.0.1:$COMP_PORT"

printf '[CONNECT]\r\nREQURL=http://127.0.0.1:%s\r\nUPURL=http://127.0.0.1:%s/upload\r\n' "$CLOUD_PORT" "$CLOUD_PORT" \
  >"$WORK/app/SERVER.INI"
demo_settings erpport="$(free_port)" mqmode=0 autologin=1 fpname=merchant fpnsr="$TAXNO" fppwd="$FPPWD" \
  fillcomponent="127.0.0.1:$COMP_PORT"

export TV_URL_RECORD="$WORK/urls.txt"
control() { "$STAGE/tools/winmsg" --class TfrmMain --title "$CAPTION" --copydata "$1" --dwdata $CONTROL 2>/dev/null | tail -1; }
if demo_start; then
  say "Tollvane up, caption \"$CAPTION\""
else
  say "the main window did not appear"; exit 1
fi
wait_for 60 "$STAGE/tools/winmsg" --class TfrmZDKP --title "自动开票" --find >/dev/null 2>&1 || say "TfrmZDKP not found"

REMARK=$(python3 -c 'import base64; print(base64.b64encode(base64.b64encode("3号桌".encode()).decode().encode()).decode())')
TITLE="{\"datas\":[{\"fkfMc\":\"杭州示例科技有限公司\",\"fkfSbh\":\"91330106MA2DEMO001\",\"fkfdz\":\"杭州市西湖区文三路1号\",\"telephone\":\"0571-88880000\",\"bankname\":\"工商银行杭州分行\",\"bankcount\":\"1202020000000000001\",\"remark\":\"$REMARK\"}]}"
curl -s -X POST --data-binary "$TITLE" "http://127.0.0.1:$CLOUD_PORT/sim/waitTitle?key=DEMO1" >/dev/null
say "a customer handed in the title 杭州示例科技有限公司 (remark 3号桌) to the cloud stand-in"
"$STAGE/tools/winmsg" --class TfrmZDKP --title "自动开票" --post 1134 >/dev/null && say "posted 1134 to TfrmZDKP"
row() { [ "$(control 'exists BTN_SEND_0')" = 1 ]; }
if wait_for 20 row; then
  # The stand-in writes its journal a moment after it answered: count once the request is there.
  asked() { grep -q getWaitTitle "$WORK/cloud.journal" 2>/dev/null; }
  wait_for 10 asked || true
  say "the title is row 0 of the pending list (getWaitTitle asked $(grep -c getWaitTitle "$WORK/cloud.journal" 2>/dev/null || true) time(s))"
else
  say "no row appeared"
fi
control "grab titlePage $SHOTS/titles-fill-page.png" >/dev/null && say "screenshot: $SHOTS/titles-fill-page.png"
control "click BTN_SEND_0" >/dev/null
filled() { [ -s "$WORK/component.journal" ]; }
wait_for 20 filled && say "the component stand-in received: $(cut -f2-5 "$WORK/component.journal" | head -1)"
gone() { [ "$(control 'exists BTN_SEND_0')" = 0 ]; }
wait_for 20 gone && say "the filled row is gone from the list"

# A modal window opened by a control: its picture is taken and the window closed again.
# Arguments: the control that opens it (empty: already open), the window, the picture's name.
shoot_modal() {
  local opener=$1 form=$2 shot=$3
  [ -z "$opener" ] || control "click $opener" >/dev/null
  open_form() { [ "$(control "visible $form")" = 1 ]; }
  if wait_for 10 open_form; then
    sleep 0.5
    control "grab $form $SHOTS/$shot.png" >/dev/null && say "screenshot: $SHOTS/$shot.png"
    control "close $form" >/dev/null
    closed() { [ "$(control "visible $form")" = 0 ]; }
    wait_for 10 closed || true
  else
    say "$form did not open"
  fi
}

# The search: two more titles come in, a keyword finds one of them in the results window, and its
# details open from the window's "查看详细".
SECOND="{\"datas\":[{\"fkfMc\":\"宁波港湾酒店管理有限公司\",\"fkfSbh\":\"91330200MA2DEMO002\",\"fkfdz\":\"宁波市海曙区中山西路8号\",\"telephone\":\"0574-87650000\",\"bankname\":\"建设银行宁波分行\",\"bankcount\":\"3305016000000000002\"},{\"fkfMc\":\"温州瓯江贸易有限公司\",\"fkfSbh\":\"91330300MA2DEMO003\"}]}"
curl -s -X POST --data-binary "$SECOND" "http://127.0.0.1:$CLOUD_PORT/sim/waitTitle?key=DEMO2" >/dev/null
"$STAGE/tools/winmsg" --class TfrmZDKP --title "自动开票" --post 1134 >/dev/null
two_rows() { [ "$(control 'exists BTN_SEND_1')" = 1 ]; }
wait_for 20 two_rows && say "two more titles listed: 宁波港湾酒店管理有限公司, 温州瓯江贸易有限公司"
control "type titlePage/edtSearch 港湾" >/dev/null
control "click titlePage/btnSearch" >/dev/null
results() { [ "$(control 'exists frmYunTitleList')" = 1 ]; }
if wait_for 10 results; then
  say "the search for 港湾 lists its titles in the results window"
  control "grab frmYunTitleList $SHOTS/titles-search-list.png" >/dev/null && say "screenshot: $SHOTS/titles-search-list.png"
  shoot_modal frmYunTitleList/pmDel/mmiLook frmTitleInfo titles-details
else
  say "the results window did not open"
fi

# The posters.
shoot_modal btnUser2 frmUserScan titles-poster-customer
# The Ctrip poster carries the enterprise name once "更新二维码" has been pressed.
control "click btnXC" >/dev/null
xc_open() { [ "$(control "visible frmXCScan")" = 1 ]; }
if wait_for 10 xc_open; then
  control "type frmXCScan/edtMC 示例酒店" >/dev/null
  control "click frmXCScan/btnSearch" >/dev/null
fi
shoot_modal "" frmXCScan titles-poster-ctrip

"$STAGE/tools/winmsg" --class TfrmMain --title "$CAPTION" --post 16 >/dev/null 2>&1 || true
if wait_for 30 sh -c "! kill -0 $TV_PID 2>/dev/null"; then
  wait "$TV_PID" 2>/dev/null && CODE=0 || CODE=$?
  say "Tollvane closed (exit code $CODE)"
fi
TV_PID=""
echo "component journal (time, business, access code, mode, buyer):"
cut -f1-5 "$WORK/component.journal" 2>/dev/null | sed 's/^/  /' || echo "  (none)"

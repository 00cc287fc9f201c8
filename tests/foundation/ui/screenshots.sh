#!/bin/sh
# Runs the screenshot program under a virtual X server: screenshots.sh <program> <output folder>
set -eu
program=$1
out=$2
if ! command -v xvfb-run >/dev/null 2>&1; then
  echo "xvfb-run is not installed: no screenshots"
  exit 77
fi
mkdir -p "$out"
QT_QPA_PLATFORM=xcb exec xvfb-run -a -s "-screen 0 1280x1024x24" "$program" "$out"

#!/usr/bin/env bash
# The layer check on small trees: a clean tree passes; each kind of include
# from a layer above (quoted beside the file, through an include directory,
# relative, angled, in a header) fails, naming its file and line.
set -euo pipefail
check=$(cd "$(dirname "$0")" && pwd)/check_includes.sh
work=$(mktemp -d "${ZEL_TEST_TMP:-${TMPDIR:-/tmp}}/layers.XXXXXX" 2>/dev/null || mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0

# A tree with a header in each layer; the sources include what they may.
tree() {
  rm -rf "$work/t"
  mkdir -p "$work/t/src/algorithm/session" "$work/t/src/CommUtility/ec" "$work/t/src/COSAPI/DeviceIo" \
    "$work/t/src/devices" "$work/t/src/database" "$work/t/src/firmware"
  touch "$work/t/src/COSAPI/COSAPI.h" "$work/t/src/COSAPI/DeviceIo/DeviceIo.h" "$work/t/src/ruvex_log.h" \
    "$work/t/src/devices/FingerDevice.h" "$work/t/src/database/ruvex_db.h" "$work/t/src/firmware/FirmwareImage.h" \
    "$work/t/src/CommUtility/ec/CommUtil_PubKey.h"
  printf '#include "CommUtil_Ret.h"\n#include <cstdint>\n' >"$work/t/src/CommUtility/CommUtil_KeyFile.h"
  printf '#include "CommUtil_KeyFile.h"\n#include "ec/CommUtil_PubKey.h"\n' >"$work/t/src/CommUtility/CommUtil_KeyFile.cpp"
  touch "$work/t/src/CommUtility/CommUtil_Ret.h"
  printf '#include <vector>\n' >"$work/t/src/algorithm/session/g3_keys.h"
  printf '#include "g3_keys.h"\n#include "CommUtil_KeyFile.h"\n#include "g3_table_data.inc"\n#include <openssl/evp.h>\n' \
    >"$work/t/src/algorithm/session/g3_keys.cpp"
}

# expect PASS|FAIL [TEXT...]: runs the check on the tree; on FAIL each TEXT
# must appear in its report.
expect() {
  local want=$1 out rc=0
  shift
  out=$("$check" "$work/t" 2>&1) || rc=$?
  if [ "$want" = PASS ] && [ "$rc" -ne 0 ]; then
    echo "FAIL: expected a pass, got: $out"
    failures=$((failures + 1))
  elif [ "$want" = FAIL ]; then
    if [ "$rc" -ne 1 ]; then
      echo "FAIL: expected a violation (status 1), got status $rc: $out"
      failures=$((failures + 1))
    fi
    local text
    for text in "$@"; do
      if ! grep -qF -- "$text" <<<"$out"; then
        echo "FAIL: report lacks '$text': $out"
        failures=$((failures + 1))
      fi
    done
  fi
}

tree
expect PASS

tree
printf '#include "COSAPI.h"\n' >>"$work/t/src/algorithm/session/g3_keys.cpp"
expect FAIL 'src/algorithm/session/g3_keys.cpp:5: includes "COSAPI.h" (src/COSAPI/COSAPI.h)'

tree
printf '  #  include <DeviceIo/DeviceIo.h>\n' >>"$work/t/src/algorithm/session/g3_keys.h"
expect FAIL 'src/algorithm/session/g3_keys.h:2: includes "DeviceIo/DeviceIo.h" (src/COSAPI/DeviceIo/DeviceIo.h)'

tree
printf '#include "../../ruvex_log.h"\n#include "FingerDevice.h"\n#include "ruvex_db.h"\n#include "FirmwareImage.h"\n' \
  >>"$work/t/src/algorithm/session/g3_keys.cpp"
expect FAIL 'g3_keys.cpp:5: includes "../../ruvex_log.h" (src/ruvex_log.h)' \
  'g3_keys.cpp:6: includes "FingerDevice.h" (src/devices/FingerDevice.h)' \
  'g3_keys.cpp:7: includes "ruvex_db.h" (src/database/ruvex_db.h)' \
  'g3_keys.cpp:8: includes "FirmwareImage.h" (src/firmware/FirmwareImage.h)'

# The base layer may not reach the algorithm either.
tree
printf '#include "g3_keys.h"\n' >>"$work/t/src/CommUtility/CommUtil_KeyFile.h"
expect FAIL 'src/CommUtility/CommUtil_KeyFile.h:3: includes "g3_keys.h" (src/algorithm/session/g3_keys.h)'

tree
printf '#include "../../COSAPI/DeviceIo/DeviceIo.h"\n' >"$work/t/src/CommUtility/ec/CommUtil_Ec.cpp"
expect FAIL 'src/CommUtility/ec/CommUtil_Ec.cpp:1: includes "../../COSAPI/DeviceIo/DeviceIo.h"'

if [ "$failures" -ne 0 ]; then
  echo "$failures failure(s)"
  exit 1
fi
echo "layer check: every case as expected"

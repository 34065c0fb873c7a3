#!/usr/bin/env bash
# Regenerates every rule-built table and compares it byte for byte with the
# file in the tree; exits non-zero and names the file on any difference.
# One row per table: generator, generated file (both relative to the root).
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
python=${PYTHON:-python3}
status=0
while read -r gen out; do
  [ -z "$gen" ] && continue
  if ! "$python" "$root/$gen" | cmp -s - "$root/$out"; then
    echo "table out of date: $out (regenerate with: $python $gen > $out)" >&2
    status=1
  fi
done <<'ROWS'
tools/tables/gen_aes_tables.py src/algorithm/session/AES_tables.inc
tools/tables/gen_log_tables.py src/algorithm/image/img_util_tables.inc
tools/tables/gen_extract_tables.py src/algorithm/image/g3_extract_tables.inc
tools/tables/gen_softmax_tables.py src/algorithm/network/dl_softmax_tables.inc
tools/tables/gen_id_tables.py src/algorithm/detect/IDImageTables.inc
tools/tables/gen_sigmoid_tables.py src/algorithm/network/dl_sigmoid_tables.inc
ROWS
exit $status

#!/usr/bin/env bash
# The layering of src/: the base layer (src/CommUtility) includes only its own
# headers; the host algorithm (src/algorithm) only its own and the base
# layer's. An include naming a file elsewhere under src/ (the device library,
# the devices, the database bridge, the firmware, the driver's entry files)
# is reported with its line; names found nowhere under src/ (system,
# third-party and generated headers) pass.
# Usage: check_includes.sh [ROOT]   (ROOT holds src/; default: this repository)
set -euo pipefail
root=${1:-$(cd "$(dirname "$0")/../.." && pwd)}
cd "$root"

# layer : the directories its files may include from
rules=(
  "src/CommUtility:src/CommUtility"
  "src/algorithm:src/algorithm src/CommUtility"
)

# Every file under src/: the names an include may resolve to.
known=$(mktemp)
trap 'rm -f "$known"' EXIT
find src -type f | sort >"$known"

status=0
for rule in "${rules[@]}"; do
  layer=${rule%%:*}
  allowed=${rule#*:}
  if [ ! -d "$layer" ]; then
    echo "check_includes: no directory $layer under $root" >&2
    exit 2
  fi
  find "$layer" -type f \( -name '*.h' -o -name '*.hpp' -o -name '*.c' -o -name '*.cpp' -o -name '*.inc' \) \
    -print0 | sort -z | xargs -0 -r awk -v allowed="$allowed" -v layer="$layer" -v list="$known" '
    function normalize(path,    n, parts, out, i, k) {
      n = split(path, parts, "/")
      k = 0
      for (i = 1; i <= n; i++) {
        if (parts[i] == "" || parts[i] == ".") continue
        if (parts[i] == "..") { if (k > 0) k--; continue }
        out[++k] = parts[i]
      }
      path = ""
      for (i = 1; i <= k; i++) path = path (i > 1 ? "/" : "") out[i]
      return path
    }
    function permitted(path,    i) {
      for (i = 1; i <= nallowed; i++)
        if (index(path, dirs[i] "/") == 1) return 1
      return 0
    }
    BEGIN {
      nallowed = split(allowed, dirs, " ")
      while ((getline line < list) > 0) known[line] = 1
      bad = 0
    }
    /^[ \t]*#[ \t]*include[ \t]*["<]/ {
      text = $0
      sub(/^[ \t]*#[ \t]*include[ \t]*/, "", text)
      quoted = substr(text, 1, 1) == "\""
      name = substr(text, 2)
      sub(/[">].*$/, "", name)
      # A quoted name is looked for beside the including file first.
      dir = FILENAME
      sub(/\/[^\/]*$/, "", dir)
      here = normalize(dir "/" name)
      nfound = 0
      if (quoted && (here in known)) {
        found[++nfound] = here
      } else {
        # Otherwise any file under src/ whose path ends in the name (without
        # its leading ../ and ./ parts) is a file an include directory reaches.
        tail = name
        while (sub(/^\.\.?\//, "", tail)) {}
        for (path in known)
          if (path == tail || substr(path, length(path) - length(tail)) == "/" tail)
            found[++nfound] = path
      }
      for (i = 1; i <= nfound; i++) {
        if (!permitted(found[i])) {
          printf "%s:%d: includes \"%s\" (%s), outside what %s may include (%s)\n", \
            FILENAME, FNR, name, found[i], layer, allowed
          bad = 1
        }
      }
      delete found
    }
    END { exit bad }
  ' || status=1
done
if [ "$status" -eq 0 ]; then
  echo "check_includes: the base layer and the algorithm include nothing above them"
fi
exit "$status"

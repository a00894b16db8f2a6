#!/usr/bin/env bash
# Fails when an include under src/ runs upward. The layers, highest first; a folder may include
# its own files and those of any folder after it. state and address stand side by side.
set -euo pipefail
cd "$(dirname "$0")/.."
rank() {
    case "$1" in
        app) echo 8 ;; ui) echo 7 ;; server) echo 6 ;; platform) echo 5 ;; session) echo 4 ;;
        protect) echo 3 ;; state | address) echo 2 ;; base) echo 1 ;; *) echo 0 ;;
    esac
}
bad=0
while IFS=: read -r file _ line; do
    from=$(echo "$file" | cut -d/ -f2)
    to=$(echo "$line" | sed -n 's/.*#include "\([a-z_]*\)\/.*/\1/p')
    [ -z "$to" ] && continue
    [ "$from" = "$to" ] && continue
    rf=$(rank "$from")
    rt=$(rank "$to")
    [ "$rt" = 0 ] && continue
    if [ "$rt" -ge "$rf" ]; then
        echo "upward include: $file -> $to (${line#*#include })"
        bad=1
    fi
done < <(grep -rn '#include "' src)
[ "$bad" = 0 ] && echo "layers: no upward include"
exit "$bad"

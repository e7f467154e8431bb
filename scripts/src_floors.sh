#!/usr/bin/env bash
# Lists the include arrows in src/ that run back up: a file that includes a header of a
# higher floor, or of another folder on its own floor. The floors are the table in
# src/README.md (floor, folder); a file directly in src/ (win32.h) is on floor 0.
# Prints one line per such arrow ("FILE:LINE: FOLDER (floor N) includes HEADER (floor M)")
# and answers 1 when there is one, else prints nothing and answers 0.
set -euo pipefail
src="$(cd "$(dirname "$0")/../src" && pwd)"

declare -A floor
while IFS='|' read -r _ number folder _; do
    number="${number// /}"
    folder="${folder//[ \`\/]/}"
    [[ "$number" =~ ^[0-9]+$ && -n "$folder" ]] && floor[$folder]=$number
done < "$src/README.md"
if [ ${#floor[@]} -eq 0 ]; then
    echo "src/README.md: no floor table found" >&2
    exit 2
fi

status=0
while IFS= read -r -d '' file; do
    relative="${file#"$src"/}"
    case "$relative" in
        */*) from="${relative%%/*}" ;;
        *) from="" ;;
    esac
    if [ -n "$from" ] && [ -z "${floor[$from]+set}" ]; then
        echo "src/$relative: the folder $from/ has no floor in src/README.md"
        status=1
        continue
    fi
    fromFloor=0
    [ -n "$from" ] && fromFloor=${floor[$from]}
    lineNumber=0
    while IFS= read -r line; do
        lineNumber=$((lineNumber + 1))
        [[ "$line" =~ ^[[:space:]]*#[[:space:]]*include[[:space:]]*\"([^\"]+)\" ]] || continue
        header="${BASH_REMATCH[1]}"
        [[ "$header" == */* ]] || continue
        to="${header%%/*}"
        [ -n "${floor[$to]+set}" ] || continue  # not a folder of src/ (the platform's win/...)
        [ "$to" = "$from" ] && continue
        toFloor=${floor[$to]}
        if [ "$toFloor" -gt "$fromFloor" ] || { [ "$toFloor" -eq "$fromFloor" ] && [ "$fromFloor" -gt 0 ]; }; then
            echo "src/$relative:$lineNumber: ${from:-.}/ (floor $fromFloor) includes $header (floor $toFloor)"
            status=1
        fi
    done < "$file"
done < <(find "$src" -type f \( -name '*.h' -o -name '*.cpp' -o -name '*.rc' \) -print0 | sort -z)
exit $status

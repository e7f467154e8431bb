#!/usr/bin/env bash
# Holds the README's layout tree ("Where things live") to the folders on disk: every folder
# the tree names exists, and a folder whose subfolders the tree lists has no other
# subfolder (hidden folders and build trees aside). Prints one line per difference and
# answers 1 when there is one, else prints nothing and answers 0.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"

declare -a stack=()
declare -A listed=() parent_listed=()
in_tree=0
while IFS= read -r line; do
    if [[ "$line" == "## Where things live" ]]; then in_tree=1; continue; fi
    [ "$in_tree" -eq 1 ] || continue
    if [[ "$line" == '```' ]]; then
        [ "${#listed[@]}" -gt 0 ] && break
        continue
    fi
    [[ "$line" =~ ^(\ *)([^\ ]+/)\  ]] || [[ "$line" =~ ^(\ *)([^\ ]+/)$ ]] || continue
    depth=$(( ${#BASH_REMATCH[1]} / 2 ))
    name="${BASH_REMATCH[2]%/}"
    stack=("${stack[@]:0:$depth}")
    stack+=("$name")
    path="$(IFS=/; echo "${stack[*]}")"
    listed[$path]=1
    if [ "$depth" -gt 0 ]; then
        parent="$(IFS=/; echo "${stack[*]:0:$depth}")"
        parent_listed[$parent]=1
    fi
done < "$root/README.md"

if [ "${#listed[@]}" -eq 0 ]; then
    echo "README.md: no layout tree under \"## Where things live\"" >&2
    exit 2
fi

status=0
for path in "${!listed[@]}"; do
    if [ ! -d "$root/$path" ]; then
        echo "README.md names $path/, which does not exist"
        status=1
    fi
done
check_children() {  # $1: a folder ("" for the root) whose subfolders the tree lists
    local dir="$1" child name
    for child in "$root/${dir:+$dir/}"*/; do
        [ -d "$child" ] || continue
        name="$(basename "$child")"
        case "$name" in build|build-*) [ -z "$dir" ] && continue ;; esac
        if [ -z "${listed[${dir:+$dir/}$name]+set}" ]; then
            echo "${dir:+$dir/}$name/ is not in README.md's layout tree"
            status=1
        fi
    done
}
check_children ""
for parent in "${!parent_listed[@]}"; do check_children "$parent"; done
exit "$status"

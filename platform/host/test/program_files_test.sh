#!/usr/bin/env bash
# Every file the running program opens is built by the program's own target, so that
# `cmake --build build --target tarnwick` alone (what scripts/run.sh runs) gives a whole
# program. Asks ninja for the target's graph and looks there for:
#   the office core beside the program and the helper programs (arguments after --files);
#   every file of the page folders (arguments after --pages), copied into the program's
#   page folder, and every file their pages load by a relative src= or href=;
#   every template of new documents.
# Usage: program_files_test.sh <ninja> <build dir> <target> <page folder> <template source>
#        --pages <source page folder>... --files <file>...
set -u
ninja=$1 build=$2 target=$3 page_folder=$4 templates=$5
shift 5
pages=() files=() list=
for argument in "$@"; do
    case $argument in
        --pages|--files) list=$argument ;;
        *) if [ "$list" = --pages ]; then pages+=("$argument"); else files+=("$argument"); fi ;;
    esac
done

# Every node of the target's graph: what it builds and what that is built from.
graph=$("$ninja" -C "$build" -t graph "$target") || { echo "FAIL: ninja -t graph $target failed"; exit 1; }
built=$(sed -n 's/^"[^"]*" \[label="\([^"]*\)".*/\1/p' <<< "$graph")

needed=("${files[@]}")
for source in "${pages[@]}"; do
    for file in "$source"/*; do
        needed+=("$page_folder/$(basename "$file")")
        case $file in *.html|*.htm) ;; *) continue ;; esac
        # Relative references only: addresses with a scheme, absolute paths and fragments
        # are not files of the program.
        while read -r reference; do
            reference=${reference%%[?#]*}
            case $reference in ''|/*|*:*) continue ;; esac
            needed+=("$page_folder/$reference")
        done < <(grep -oE '(src|href)="[^"]*"' "$file" | sed -E 's/^[a-z]+="(.*)"$/\1/')
    done
done
template_folder=$(dirname "$page_folder")/templates
for file in "$templates"/*; do
    needed+=("$template_folder/$(basename "$file")")
done

missing=0
mapfile -t needed < <(printf '%s\n' "${needed[@]}" | sort -u)
for file in "${needed[@]}"; do
    relative=$(realpath -s -m --relative-to="$build" "$file")
    if ! grep -qxF -e "$relative" -e "$(realpath -s -m "$file")" <<< "$built"; then
        echo "FAIL: the target $target does not build $relative"
        missing=1
    fi
done
[ "$missing" = 0 ] && echo "the target $target builds all ${#needed[@]} files the program opens"
exit "$missing"

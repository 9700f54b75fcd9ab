#!/bin/bash
# Completes a command line as bash does on TAB, in a plain bash that has
# loaded one completion file, and prints the candidates one a line.
#   complete_words.sh COMPLETION_FILE COMMAND WORD...
# The last WORD is the one being completed ("" for a new word).
file=$1
shift
# shellcheck source=/dev/null
. "$file" || exit 2
registration=$(complete -p "$1") || exit 2
function=${registration#*-F }
function=${function%% *}
COMP_WORDS=("$@")
COMP_CWORD=$(($# - 1))
COMP_LINE="$*"
COMP_POINT=${#COMP_LINE}
COMPREPLY=()
"$function" "$1" "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
if ((${#COMPREPLY[@]})); then printf '%s\n' "${COMPREPLY[@]}"; fi

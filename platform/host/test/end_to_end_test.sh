#!/usr/bin/env bash
# The program as a user runs it, with the scripted editor page in its views.
#   steps:   on a copy of a small file the page types "X", saves and closes the window:
#            handshake, load, status and tiles, the save's result, "BYE", the view
#            closed, status 0 within 30 s, "X" in the file.
#   sigterm: the server's progress, admission and load lines and the first tiles; the
#            page types "Y" and leaves it unsaved; SIGTERM closes the window, the
#            close script saves it, status 0, "Y" in the file.
#   start:   no file: the start page; SIGTERM, status 0.
#   closewin: the page types "X", the host hears the document modified and its tab strip
#            shows the tab modified, the page's
#            ".uno:CloseWin" runs the close script, which saves; "BYE", status 0, "X" in the file.
#   newdoc:  no file: the start page asks for a new text document, which is made from
#            the template in the documents folder and loaded; the start page is closed.
#   missing, refused: a file that does not exist, and one the core refuses (not UTF-8 text):
#            the load fails (for the missing one, standard error says why); closing the window
#            ends the program with status 0 within 5 s.
set -u
program=$1
work=$2
case=$3
rm -rf "$work"
mkdir -p "$work/data" "$work/config"
printf 'First paragraph\n' > "$work/small doc.txt"
: > "$work/steps"
[ "$case" = steps ] && printf 'type X\nsave\nclose\n' > "$work/steps"
[ "$case" = sigterm ] && printf 'type Y\n' > "$work/steps"
[ "$case" = closewin ] && printf 'type X\n.uno:CloseWin\n' > "$work/steps"
[ "$case" = newdoc ] && printf 'start newdoc type=writer basename=Letter\n' > "$work/steps"
mkdir -p "$work/documents"
file=("$work/small doc.txt")
[ "$case" = start ] || [ "$case" = newdoc ] && file=()
[ "$case" = missing ] && file=("$work/missing.odt")
[ "$case" = refused ] && printf '\377\376 not text\n' > "$work/refused.odt" && file=("$work/refused.odt")

NIMB_TEST_DATA_DIR="$work/data" XDG_DATA_HOME="$work/data" XDG_CONFIG_HOME="$work/config" \
    TARNWICK_REGISTRY_FILE="$work/registry" TARNWICK_PAGE_STEPS="$work/steps" \
    NIMB_TEST_DOCUMENTS_DIR="$work/documents" \
    "$program" "${file[@]}" > "$work/out.txt" 2> "$work/err.txt" &
pid=$!

. "$(dirname "$0")/program_run.sh"

case $case in
steps)
    finished
    for line in '^mirlserver {' '^loaded: ' '^status: ' '^tile: nviewid=.* \[+[0-9]* bytes\]$' '^step: type X$' \
        '^invalidatetiles: ' '^step: save$' '^unocommandresult: {"commandName":".uno:Save".*"success":true' \
        '^step: close$' '^sent: BYE$' '^closed: file://'; do
        grep -q "$line" "$work/out.txt" || fail "no line matching $line"
    done
    [ "$(head -c 1 "$work/small doc.txt")" = X ] || fail "the file does not begin with X"
    ;;
sigterm)
    await '^statechanged: .uno:ModifiedStatus=true$'
    for id in find connect ready; do
        grep -q "^progress: { \"id\":\"$id\" }" "$work/out.txt" || fail "no \"$id\" line"
    done
    for line in '^perm: edit$' '^wopi: {"BaseFileName":"small doc.txt","UserCanWrite":true}$' '^lastmodtime: ' \
        '^userpresetsapplied: false$' '^documentsettingslive: true$' '^mirlserver {' '^qvkitversion ' \
        '^status: ' '^loaded: ' '^tile: nviewid=.* \[+[0-9]* bytes\]$'; do
        grep -q "$line" "$work/out.txt" || fail "no line matching $line"
    done
    kill -TERM "$pid"
    finished
    grep -A100 'ModifiedStatus=true' "$work/out.txt" | grep -q '^unocommandresult: {"commandName":".uno:Save".*"success":true' \
        || fail "not saved after SIGTERM"
    grep -q '^sent: BYE$' "$work/out.txt" || fail "the page did not agree to close"
    [ "$(head -c 1 "$work/small doc.txt")" = Y ] || fail "the file does not begin with Y"
    ;;
start)
    await '^start page$'
    kill -TERM "$pid"
    finished
    ;;
closewin)
    finished
    for line in '^step: type X$' '^statechanged: .uno:ModifiedStatus=true$' '^strip: modified=true$' '^step: .uno:CloseWin$' \
        '^unocommandresult: {"commandName":".uno:Save".*"success":true' '^sent: BYE$' '^closed: file://'; do
        grep -q "$line" "$work/out.txt" || fail "no line matching $line"
    done
    [ "$(head -c 1 "$work/small doc.txt")" = X ] || fail "the file does not begin with X"
    ;;
newdoc)
    await '^loaded: '
    [ -f "$work/documents/TextDocument.odt" ] || fail "no new document"
    grep -q '^step: start newdoc type=writer basename=Letter$' "$work/out.txt" || fail "no newdoc step"
    kill -TERM "$pid"
    finished
    grep -q '^closed: file://.*/documents/TextDocument.odt$' "$work/out.txt" || fail "the new document was not shown"
    ;;
missing|refused)
    await '^error: cmd=load kind=faileddocloading '
    kill -TERM "$pid"
    finished 5
    grep -q '^sent: BYE$' "$work/out.txt" || fail "the page was not asked to close"
    grep -q '^closed: file://' "$work/out.txt" || fail "the view was not closed"
    [ "$case" = missing ] && { grep -q "^error: .*missing\.odt.*: No such file or directory$" "$work/err.txt" \
        || fail "standard error does not say why the file did not open"; }
    ;;
esac
# Once start-up is over, no write adds or removes a variable (the lock refuses it and says so).
grep -q 'processenv: caller error' "$work/err.txt" && fail "a write would have reshaped the environment"
# The run takes its jail root, which holds document content, along.
for root in "$(dirname "$program")/jails/$pid-"*; do
    [ -e "$root" ] && fail "the jail root outlived the run: $root"
done
rm -rf "$work"
echo "PASS"

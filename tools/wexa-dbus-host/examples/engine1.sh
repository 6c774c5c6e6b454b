#!/bin/sh
# Every method of org.wexaclient.Engine1, driven with gdbus. It runs against
# the session bus of its environment and exits non-zero at the first answer
# that is not the one shown; the test suite runs it on a private bus.
set -eu

call() {
  method=$1
  shift
  gdbus call --session --dest org.wexaclient.Engine1 --object-path /org/wexaclient/Engine1 \
    --method "org.wexaclient.Engine1.$method" "$@"
}
expect() {
  case "$1" in
    *"$2"*) ;;
    *) echo "engine1.sh: got $1, wanted $2" >&2; exit 1 ;;
  esac
}
id_of() { printf '%s' "$1" | sed -n "s/^('\(.*\)',)\$/\1/p"; }

# Post(type, subtype, payload, pinned, app id): the new id. An empty app id
# means the engine's default.
id=$(id_of "$(call Post chat mention 'Grace mentioned you' true '')")
expect "$id" "{"

# GetById(ids): the notifications stored, as element -> text.
out=$(call GetById "['$id']")
expect "$out" "'payload': 'Grace mentioned you'"
expect "$out" "'isPinned': 'true'"
expect "$out" "'state': 'NEW'"

# GetByTime(time bound, count, type, subtype, pin state): newest first; a
# bound of 0 and empty filters do not restrict.
expect "$(call GetByTime 0 10 chat mention true)" "$id"

# Update(id, fields): every field given replaces the stored one.
call Update "$id" "{'state': 'READ', 'payload': 'Grace replied'}"
out=$(call GetById "['$id']")
expect "$out" "'state': 'READ'"
expect "$out" "'payload': 'Grace replied'"

# An update of an id that is not stored is an error, not a silent no-op.
if err=$(call Update '{00000000-0000-4000-8000-00000000DEAD}' "{'state': 'READ'}" 2>&1); then
  echo "engine1.sh: the update of an unknown id passed" >&2
  exit 1
fi
expect "$err" "org.wexaclient.Engine1.Error.NotFound"

# Register(type, subtype, app ids) and Unregister: signals of that type come
# to this caller as the signal Notifications(type, subtype, reason, ids),
# for as long as it stays on the bus.
call Register chat '' "@as []"
call Unregister chat '' "@as []"

# DeleteByIds(ids) and DeleteByType(type, subtype).
call DeleteByIds "['$id']"
expect "$(call GetById "['$id']")" "(@aa{ss} [],)"
call Post chat reply 'one' false '' >/dev/null
call Post chat reply 'two' false '' >/dev/null
call DeleteByType chat reply
expect "$(call GetByTime 0 10 chat reply '')" "(@aa{ss} [],)"

echo "engine1.sh: every method answered"

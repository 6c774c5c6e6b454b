#!/bin/sh
# Every method of org.wexaclient.Engine1 and of org.wexaclient.History1,
# driven with gdbus. It runs against the session bus of its environment and
# exits non-zero at the first answer that is not the one shown; the test
# suite runs it on a private bus.
#
# Each gdbus call is a connection of its own, and an Engine1 caller reaches
# only what it posted on its connection: what one call posts, the next call
# reads and changes through History1, the interface of the whole history.
set -eu

engine() {
  method=$1
  shift
  gdbus call --session --dest org.wexaclient.Engine1 --object-path /org/wexaclient/Engine1 \
    --method "org.wexaclient.Engine1.$method" "$@"
}
history() {
  method=$1
  shift
  gdbus call --session --dest org.wexaclient.History1 --object-path /org/wexaclient/History1 \
    --method "org.wexaclient.History1.$method" "$@"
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
id=$(id_of "$(engine Post chat mention 'Grace mentioned you' true '')")
expect "$id" "{"

# Another connection does not reach it through Engine1: GetById(ids) and
# GetByTime(time bound, count, type, subtype, pin state) answer nothing,
# Update(id, fields) does not find it.
expect "$(engine GetById "['$id']")" "(@aa{ss} [],)"
expect "$(engine GetByTime 0 10 chat mention '')" "(@aa{ss} [],)"
if err=$(engine Update "$id" "{'state': 'READ'}" 2>&1); then
  echo "engine1.sh: another caller's notification was updated" >&2
  exit 1
fi
expect "$err" "org.wexaclient.Engine1.Error.NotFound"

# History1.Get(app id, ids): the notifications stored, as element -> text.
out=$(history Get '' "['$id']")
expect "$out" "'payload': 'Grace mentioned you'"
expect "$out" "'isPinned': 'true'"
expect "$out" "'state': 'NEW'"

# History1.List(filter, limit): newest first; filter keys app-id, type,
# subtype, state, urgency, since, until and text, each optional.
expect "$(history List "{'type': 'chat', 'text': 'Grace'}" 10)" "$id"

# History1.SetState(app id, ids, state): mark it read.
history SetState '' "['$id']" READ
expect "$(history Get '' "['$id']")" "'state': 'READ'"

# Register(type, subtype, app ids) and Unregister: signals of that type
# about this caller's own notifications come to it as the signal
# Notifications(type, subtype, reason, ids), for as long as it stays on the
# bus. History1.Follow() does the same for every notification.
engine Register chat '' "@as []"
engine Unregister chat '' "@as []"

# DeleteByIds(ids) and DeleteByType(type, subtype) delete only what this
# caller posted: here, nothing.
engine DeleteByIds "['$id']"
engine DeleteByType '' ''
expect "$(history Get '' "['$id']")" "$id"

# History1.Delete(app id, ids).
history Delete '' "['$id']"
expect "$(history Get '' "['$id']")" "(@aa{ss} [],)"

echo "engine1.sh: every method answered"

#!/bin/sh
# Stands in for the bundle's bin/requester in the MCP script's tests.
# STANDIN_MODE:
#   echo    prints its standard input back, exit 0
#   record  copies its standard input to $STANDIN_RECORD, prints $STANDIN_REPLY, exit 0
#   fail    reads its input, writes a stray line and "velthor-error: $STANDIN_WORD" on stderr, exit 1
#   crash   reads its input, exit 3
#   hang    writes its process id to $STANDIN_PIDFILE and waits until it is stopped
#   wait    reads its input, waits until the file $STANDIN_RELEASE exists (or its folder is
#           gone), prints $STANDIN_REPLY, exit 0
case "$STANDIN_MODE" in
  echo) exec cat ;;
  record) cat > "$STANDIN_RECORD"; printf '%s' "$STANDIN_REPLY" ;;
  fail) cat > /dev/null; echo "stray diagnostic" >&2; echo "velthor-error: $STANDIN_WORD" >&2; exit 1 ;;
  crash) cat > /dev/null; exit 3 ;;
  hang) echo $$ > "$STANDIN_PIDFILE.tmp" && mv "$STANDIN_PIDFILE.tmp" "$STANDIN_PIDFILE"; exec sleep 600 ;;
  wait)
    cat > /dev/null
    while [ ! -e "$STANDIN_RELEASE" ] && [ -d "$(dirname "$STANDIN_RELEASE")" ]; do sleep 0.02; done
    printf '%s' "$STANDIN_REPLY" ;;
  *) echo "velthor-error: unavailable" >&2; exit 1 ;;
esac

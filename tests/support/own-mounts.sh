#!/bin/sh
# Runs a test in a mount namespace of its own when it can (as root): the
# volumes it mounts stay out of every other test's drive list, and theirs out
# of its, so tests can run side by side. Without root the tests mount nothing.
if [ "$(id -u)" = 0 ] && unshare --mount --propagation private true 2>/dev/null; then
    exec unshare --mount --propagation private -- "$@"
fi
exec "$@"

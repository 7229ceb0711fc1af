#!/bin/sh
# On a set-up machine, tools/setup must not call the package manager at all:
# every call would need the network and the package lock.
set -eu
ROOT="$1"
SHIM="$(mktemp -d)"
trap 'rm -rf "$SHIM"' EXIT
for c in apt-get apt aptitude dpkg sudo; do
  printf '#!/bin/sh\necho "%s $*" >> "%s/calls"\nexit 99\n' "$c" "$SHIM" > "$SHIM/$c"
  chmod +x "$SHIM/$c"
done
PATH="$SHIM:$PATH" "$ROOT/tools/setup"
if [ -s "$SHIM/calls" ]; then
  echo "tools/setup called the package manager on a set-up machine:" >&2
  cat "$SHIM/calls" >&2
  exit 1
fi
echo "tools/setup called no package manager"

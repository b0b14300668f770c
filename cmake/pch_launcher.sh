#!/bin/sh
# The compiler launcher of a build with precompiled headers:
#   pch_launcher.sh <ccache> <compiler> <argument>...
# The compiler cache takes a .gch beside an -include'd header for one the
# compile reads, also when the compile writes it: the last build's header
# would then be part of the new one's key, which another checkout never
# has. It is removed before the header is compiled again.
prev=
for a in "$@"; do
  if [ "$prev" = "-o" ]; then
    case "$a" in
      *.gch) rm -f "$a" ;;
    esac
  fi
  prev=$a
done
exec "$@"

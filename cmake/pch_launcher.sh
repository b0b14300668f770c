#!/bin/sh
# The compiler launcher of a build with precompiled headers:
#   pch_launcher.sh <ccache> <compiler> <argument>...
# The compiler cache takes a .gch beside an -include'd header for one the
# compile reads, also when the compile writes it: the last build's header
# would then be part of the new one's key, which another checkout never
# has. It is removed before the header is compiled again. A header is keyed
# by its headers' whole text (the cache's depend mode), not by their
# preprocessed output: the compiler checks a precompiled header against the
# files it read, comments included, so one whose headers differ only in a
# comment would be taken and then fail the compile. The namespace keeps them
# apart from the entries the preprocessed keys once made.
prev=
for a in "$@"; do
  if [ "$prev" = "-o" ]; then
    case "$a" in
      *.gch) rm -f "$a"; CCACHE_DEPEND=1 CCACHE_NAMESPACE=pch-depend; export CCACHE_DEPEND CCACHE_NAMESPACE ;;
    esac
  fi
  prev=$a
done
exec "$@"

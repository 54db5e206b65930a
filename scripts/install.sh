#!/bin/sh
# Installs the daemon, its systemd unit, an example configuration and the
# README under DESTDIR/PREFIX. Used by `make install` and by the Debian
# package build.
#   scripts/install.sh EXE DESTDIR PREFIX [UNITDIR]
# UNITDIR defaults to PREFIX/lib/systemd/system (systemd also reads
# /usr/local/lib/systemd/system).
set -eu

if [ $# -lt 3 ]; then
	echo "usage: $0 EXE DESTDIR PREFIX [UNITDIR]" >&2
	exit 2
fi
exe=$1
destdir=$2
prefix=$3
unitdir=${4:-$prefix/lib/systemd/system}
src=$(cd "$(dirname "$0")/.." && pwd)

bindir=$prefix/bin
docdir=$prefix/share/doc/tandrel

install -d -m 0755 "$destdir$bindir" "$destdir$unitdir" "$destdir$docdir/examples"
install -m 0755 "$exe" "$destdir$bindir/tandrel"
sed -e "s|@BINDIR@|$bindir|g" -e "s|@DOCDIR@|$docdir|g" "$src/packaging/tandrel.service.in" \
	> "$destdir$unitdir/tandrel.service"
chmod 0644 "$destdir$unitdir/tandrel.service"
install -m 0644 "$src/packaging/tandrel.conf.example" "$destdir$docdir/examples/tandrel.conf"
install -m 0644 "$src/README.md" "$destdir$docdir/README.md"
echo "Installed $destdir$bindir/tandrel, $destdir$unitdir/tandrel.service and $destdir$docdir/"

#!/bin/sh
# Builds the Debian package of an already built executable with the
# standard tools (dpkg-shlibdeps, dpkg-deb) and prints its path.
#   scripts/build-deb.sh EXE OUTDIR [VERSION]
set -eu

if [ $# -lt 2 ]; then
	echo "usage: $0 EXE OUTDIR [VERSION]" >&2
	exit 2
fi
exe=$(realpath "$1")
outdir=$(realpath "$2")
src=$(cd "$(dirname "$0")/.." && pwd)
version=${3:-$(cat "$src/packaging/VERSION")}
arch=$(dpkg --print-architecture)
revision=$(git -C "$src" rev-parse --short=7 HEAD 2>/dev/null || echo unknown)

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
root=$work/root

# Debian layout: /usr, units under /lib/systemd/system (bookworm).
"$src/scripts/install.sh" "$exe" "$root" /usr /lib/systemd/system >/dev/null
strip --strip-unneeded --remove-section=.comment --remove-section=.note "$root/usr/bin/tandrel"

docdir=$root/usr/share/doc/tandrel
install -m 0644 "$src/packaging/debian/copyright" "$docdir/copyright"
gzip -9n "$docdir/README.md"
sed -e "s|@VERSION@|$version|" -e "s|@REVISION@|$revision|" \
	-e "s|@DATE@|$(date -R -d @"${SOURCE_DATE_EPOCH:-$(git -C "$src" log -1 --format=%ct 2>/dev/null || date +%s)}")|" \
	"$src/packaging/debian/changelog.in" | gzip -9n > "$docdir/changelog.Debian.gz"
chmod 0644 "$docdir/changelog.Debian.gz" "$docdir/README.md.gz"

# Shared-library dependencies as dpkg-shlibdeps finds them.
mkdir -p "$work/shlibs/debian"
printf 'Source: tandrel\n\nPackage: tandrel\nArchitecture: any\n' > "$work/shlibs/debian/control"
depends=$(cd "$work/shlibs" && dpkg-shlibdeps -O -e"$root/usr/bin/tandrel" 2>/dev/null | sed -n 's/^shlibs:Depends=//p')
if [ -z "$depends" ]; then
	echo "dpkg-shlibdeps found no dependencies for $exe" >&2
	exit 1
fi

mkdir -p "$root/DEBIAN"
size=$(du -sk --exclude=DEBIAN "$root" | cut -f1)
sed -e "s|@VERSION@|$version|" -e "s|@ARCH@|$arch|" -e "s|@SIZE@|$size|" -e "s|@DEPENDS@|$depends|" \
	"$src/packaging/debian/control.in" > "$root/DEBIAN/control"
for script in postinst prerm postrm; do
	install -m 0755 "$src/packaging/debian/$script" "$root/DEBIAN/$script"
done
(cd "$root" && find usr lib -type f -exec md5sum {} + | sort -k2) > "$root/DEBIAN/md5sums"
chmod 0644 "$root/DEBIAN/control" "$root/DEBIAN/md5sums"

deb=$outdir/tandrel_${version}_${arch}.deb
dpkg-deb --root-owner-group -Zxz --build "$root" "$deb" >/dev/null
echo "$deb"

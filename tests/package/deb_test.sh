#!/bin/sh
# Builds the Debian package of the given executable, checks its contents and
# maintainer scripts with dpkg-deb and lintian (any lintian error fails),
# unpacks it into a scratch root and runs the installed executable.
#   tests/package/deb_test.sh EXE SOURCE_DIR
# Exits 77 (skipped) only when one of the Debian tools is not installed.
set -eu

exe=$1
src=$2
for tool in dpkg-deb dpkg-shlibdeps lintian strip; do
	if ! command -v "$tool" >/dev/null 2>&1; then
		echo "SKIPPED: $tool is not installed (scripts/install-deps.sh installs it)"
		exit 77
	fi
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() {
	echo "FAIL: $*" >&2
	exit 1
}
expect() {  # expect FILE TEXT: FILE holds the fixed string TEXT
	grep -qF -- "$2" "$1" || { cat "$1" >&2; fail "$1 lacks: $2"; }
}

deb=$("$src/scripts/build-deb.sh" "$exe" "$work")
[ -f "$deb" ] || fail "no package built"
echo "built $(basename "$deb")"

# Control data.
dpkg-deb --field "$deb" Package Depends Architecture > "$work/fields"
expect "$work/fields" "Package: tandrel"
expect "$work/fields" "libc6"
expect "$work/fields" "adduser"

# Contents: paths, modes and owners.
dpkg-deb --contents "$deb" > "$work/contents"
expect "$work/contents" "-rwxr-xr-x root/root"
for path in ./usr/bin/tandrel ./lib/systemd/system/tandrel.service \
	./usr/share/doc/tandrel/examples/tandrel.conf ./usr/share/doc/tandrel/copyright \
	./usr/share/doc/tandrel/changelog.Debian.gz ./usr/share/doc/tandrel/README.md.gz; do
	expect "$work/contents" "$path"
done
if grep -v ' root/root ' "$work/contents"; then fail "files not owned by root"; fi

# Maintainer scripts: valid shell; postinst makes the account and a 0700
# state directory, as run here with every system command replaced by a
# recorder (nothing on this machine is touched).
dpkg-deb --control "$deb" "$work/control"
for script in postinst prerm postrm; do
	[ -x "$work/control/$script" ] || fail "$script missing or not executable"
	sh -n "$work/control/$script" || fail "$script is not valid shell"
done
mkdir "$work/shims"
for cmd in getent adduser mkdir chown chmod deb-systemd-helper deb-systemd-invoke systemctl; do
	printf '#!/bin/sh\necho "%s $*" >> "%s"\n[ "%s" != getent ]\n' "$cmd" "$work/calls" "$cmd" > "$work/shims/$cmd"
	chmod 755 "$work/shims/$cmd"
done
PATH="$work/shims:$PATH" sh "$work/control/postinst" configure || fail "postinst configure failed"
expect "$work/calls" "adduser --system --group --quiet --home /var/lib/tandrel --no-create-home"
expect "$work/calls" "chown tandrel:tandrel /var/lib/tandrel"
expect "$work/calls" "chmod 0700 /var/lib/tandrel"
expect "$work/calls" "deb-systemd-helper update-state tandrel.service"
PATH="$work/shims:$PATH" sh "$work/control/prerm" remove || fail "prerm remove failed"
PATH="$work/shims:$PATH" sh "$work/control/postrm" purge || fail "postrm purge failed"

# The unit: a simple service in the state directory, restarted on failure,
# sandboxed, allowed to bind port 80.
root=$work/root
dpkg-deb -x "$deb" "$root"
unit=$root/lib/systemd/system/tandrel.service
for line in Type=simple User=tandrel WorkingDirectory=/var/lib/tandrel ExecStart=/usr/bin/tandrel \
	Restart=on-failure NoNewPrivileges=yes ProtectSystem=strict ReadWritePaths=/var/lib/tandrel \
	ProtectHome=yes PrivateTmp=yes AmbientCapabilities=CAP_NET_BIND_SERVICE \
	"ExecReload=/bin/kill -HUP \$MAINPID" WantedBy=multi-user.target; do
	grep -qx -- "$line" "$unit" || fail "unit lacks $line"
done

# lintian: errors fail, warnings are shown.
if ! lintian --fail-on error --tag-display-limit 0 "$deb" > "$work/lintian" 2>&1; then
	cat "$work/lintian" >&2
	fail "lintian reports errors"
fi
cat "$work/lintian"

# The installed executable runs: version, and check of the shipped example.
"$root/usr/bin/tandrel" version > "$work/version" || fail "version failed"
expect "$work/version" "Korvanix Tandrel | Build time:"
mkdir "$work/state"
cp "$root/usr/share/doc/tandrel/examples/tandrel.conf" "$work/state/tandrel.conf"
(cd "$work/state" && "$root/usr/bin/tandrel" check) > "$work/check" || { cat "$work/check" >&2; fail "check of the example failed"; }
expect "$work/check" "Configuration file tandrel.conf is valid"
rm "$work/state/tandrel.conf"
if (cd "$work/state" && "$root/usr/bin/tandrel" check) > "$work/check" 2>&1; then
	fail "check without tandrel.conf succeeded"
fi
[ -z "$(ls -A "$work/state")" ] || fail "check wrote files: $(ls -A "$work/state")"
echo "package test passed"

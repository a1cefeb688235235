# postfix_setup.sh - Postfix from Debian's package for the end-to-end tests,
# never installed over the machine's MTA; sourced by run_e2e_postfix.
#   need_postfix               the package, its libraries, the users its
#                              postinst would make, ip and unshare; else skip
#                              (77), or fail under CI=true
#   enter_namespace SKERLA     unpack the package into a fresh test root and
#                              run the suite again inside its own mount,
#                              network and process namespaces; its status
#   start_suite SKERLA         (inside) the private /usr, /etc/postfix and /tmp
# Inside the namespaces an overlay puts the package's /usr in front of the
# machine's, /etc/postfix is the case's own directory, /tmp is private
# (skerla's spool files are counted there), and nothing outside sees any of
# it. Every process started inside dies with the suite.

e2e_here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
e2e_cache=${SKERLA_E2E_CACHE:-/tmp/skerla-e2e-postfix-cache}
e2e_libraries="libc6 libdb5.3 libicu72 libnsl2 libsasl2-2 libssl3"

# cannot_run REASON - outside CI a machine without what the suite needs skips
# it; in CI the suite must run, so that is a failure.
cannot_run() {
  if [ "${CI:-}" = true ]; then
    echo "FAILED: $*"
    echo "0 passed, 1 failed"
    exit 1
  fi
  echo "SKIPPED: $*"
  exit 77
}

apt_install() {
  (export DEBIAN_FRONTEND=noninteractive
   apt-get install -y -qq --no-install-recommends "$@" ||
     { apt-get update -qq && apt-get install -y -qq --no-install-recommends "$@"; }
  ) </dev/null >>"$e2e_cache/apt.log" 2>&1
}

# need_postfix - the package's files in $e2e_cache, its shared libraries, the
# users its postinst would make, ip and unshare. Never installs the package.
need_postfix() {
  [ "$(id -u)" -eq 0 ] || cannot_run "the Postfix tests need root (namespaces, mounts, users)"
  mkdir -p "$e2e_cache" && chmod 755 "$e2e_cache" || cannot_run "no cache directory $e2e_cache"
  local deb
  deb=$(ls "$e2e_cache"/postfix_3.7*_amd64.deb 2>/dev/null | tail -1)
  if [ -z "$deb" ]; then
    echo "downloading postfix into $e2e_cache"
    # apt's download user cannot write a root-only directory; no matter.
    (cd "$e2e_cache" && { apt-get download postfix || { apt-get update -qq && apt-get download postfix; }; }
    ) </dev/null >>"$e2e_cache/apt.log" 2>&1
    deb=$(ls "$e2e_cache"/postfix_3.7*_amd64.deb 2>/dev/null | tail -1)
    [ -n "$deb" ] || cannot_run "could not download postfix 3.7 (see $e2e_cache/apt.log)"
  fi
  e2e_deb=$deb
  command -v ip >/dev/null || apt_install iproute2 ||
    cannot_run "could not install iproute2 (see $e2e_cache/apt.log)"
  unshare --mount --net --pid --fork true 2>/dev/null ||
    cannot_run "no mount, network and process namespaces here"
  # The package's Depends that are libraries; the rest serve its scripts.
  local missing=
  for lib in $e2e_libraries; do
    dpkg-query -W -f='${Status}' "$lib" 2>/dev/null | grep -q ' installed$' || missing="$missing $lib"
  done
  if [ -n "$missing" ]; then
    echo "installing$missing"
    apt_install $missing || cannot_run "could not install$missing (see $e2e_cache/apt.log)"
  fi
  # As the package's postinst makes them (adduser is among its Depends).
  command -v adduser >/dev/null || apt_install adduser ||
    cannot_run "could not install adduser (see $e2e_cache/apt.log)"
  getent group postfix >/dev/null || addgroup --system postfix >/dev/null
  id postfix >/dev/null 2>&1 ||
    adduser --system --home /var/spool/postfix --no-create-home --disabled-password \
            --ingroup postfix postfix >/dev/null 2>&1
  getent group postdrop >/dev/null || addgroup --system postdrop >/dev/null
  id postfix >/dev/null 2>&1 && getent group postdrop >/dev/null ||
    cannot_run "could not create the user postfix and the group postdrop"
}

# enter_namespace SKERLA - unpack the package into a fresh test root, then run
# this script again inside new namespaces (E2E_ROOT tells it so). The root is
# removed here, outside, once everything inside has ended.
enter_namespace() {
  local root status
  root=$(mktemp -d /tmp/skerla-e2e-postfix.XXXXXX)
  chmod 755 "$root"
  mkdir -p "$root/postfix" "$root/tmp"
  dpkg-deb -x "$e2e_deb" "$root/postfix" || { rm -rf "$root"; cannot_run "could not unpack $e2e_deb"; }
  # What the postinst's statoverrides do: postdrop and postqueue set-group-id
  # postdrop, so that an unprivileged sendmail can drop mail.
  chgrp postdrop "$root/postfix/usr/sbin/postdrop" "$root/postfix/usr/sbin/postqueue" &&
    chmod 2555 "$root/postfix/usr/sbin/postdrop" "$root/postfix/usr/sbin/postqueue"
  if LD_LIBRARY_PATH=$root/postfix/usr/lib/postfix ldd "$root/postfix/usr/lib/postfix/sbin/smtpd" |
       grep 'not found'; then
    rm -rf "$root"
    cannot_run "Postfix's libraries are missing"
  fi
  # Keys for the DKIM case, made out here where packages can be installed;
  # the case reports a failed set-up.
  dkim_setup "$root/dkim" > "$root/dkim.setup" 2>&1
  # Killing unshare kills the namespaces' first process, and so every one.
  E2E_ROOT=$root unshare --mount --net --pid --fork --kill-child --mount-proc \
    --propagation private "$0" "$@" &
  e2e_unshare=$!
  trap 'kill -KILL $e2e_unshare 2>/dev/null' TERM INT HUP
  wait $e2e_unshare
  status=$?
  [ -n "${E2E_KEEP:-}" ] && echo "kept $root" || rm -rf "$root"
  return $status
}

start_suite() {
  e2e_root=$E2E_ROOT
  e2e_skerla=$1
  ip link set lo up || cannot_run "no loopback in the private network namespace"
  # Postfix's /usr in front of the machine's: /usr/sbin/sendmail and
  # /usr/lib/postfix are the package's, whatever the machine's MTA is.
  mount -t overlay overlay -o "lowerdir=$e2e_root/postfix/usr:/usr" /usr &&
    mkdir -p "$e2e_root/etc.upper" "$e2e_root/etc.work" &&
    mount -t overlay overlay \
      -o "lowerdir=/etc,upperdir=$e2e_root/etc.upper,workdir=$e2e_root/etc.work" /etc &&
    mkdir -p /etc/postfix ||
    cannot_run "could not overlay /usr and /etc"
  # A private /tmp that still shows, under their own names, the test root
  # and whatever of the tree and the program lies under /tmp (a clone
  # checked out there, as CI may do).
  chmod 1777 "$e2e_root/tmp"
  local keep kept=ok
  for keep in "$e2e_root" "$(cd "$(dirname "$0")/../../.." && pwd)" \
              "$(dirname "$(readlink -f "$e2e_skerla")")"; do
    case $keep in /tmp/?*) ;; *) continue ;; esac
    [ -d "$e2e_root/tmp/${keep#/tmp/}" ] && continue  # seen through one before
    mkdir -p "$e2e_root/tmp/${keep#/tmp/}" &&
      mount --bind "$keep" "$e2e_root/tmp/${keep#/tmp/}" || kept=
  done
  e2e_tmp_own=$(ls -A "$e2e_root/tmp")  # anything else appearing there is left over
  [ -n "$kept" ] && mount --rbind "$e2e_root/tmp" /tmp ||
    cannot_run "could not make a private /tmp"
  [ "$(readlink -f /usr/sbin/sendmail)" = /usr/sbin/sendmail ] &&
    /usr/sbin/postconf -dh mail_version 2>/dev/null | grep -q '^3\.7' ||
    cannot_run "the overlay does not show Postfix 3.7's sendmail"
  trap stop_postfix EXIT
}

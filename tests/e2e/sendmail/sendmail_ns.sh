# sendmail_ns.sh - Sendmail as Debian 12 ships it, in a namespace of its own,
# sourced by run_e2e_sendmail. The machine's MTA (Exim) stays as it is:
# Sendmail's packages are unpacked, never installed, and every path they
# write is an overlay that vanishes with the namespace.
#   setup_failed WHY            skip (77), or fail under CI=true
#   need_host_packages          install the few host packages they rely on
#   fetch_packages CACHE        apt-get download the packages into CACHE
#   unpack_packages CACHE ROOT SKERLA  dpkg-deb -x them into ROOT/pkg, with
#                               the links update-alternatives would make, and
#                               SKERLA as /usr/bin/skerla
#   in_namespace CMD...         run CMD as pid 1 of private mount, network,
#                               UTS and pid namespaces
# and, inside the namespace:
#   overlay_system ROOT DOMAIN...  /etc, /var, /run private, /usr with the
#                               packages; every DOMAIN resolves, on 127.0.0.2
#   configure_sendmail          what the packages' maintainer scripts do
#   start_sendmail, stop_sendmail   the daemon, by Debian's init script
#   sendmail_version            the version the daemon reports

sm_hostname=e2e.example.org
sm_packages="sendmail-bin sendmail-base sendmail-cf sensible-mda procmail m4
             libwrap0 liblockfile1 liblockfile-bin lockfile-progs"

setup_failed() {
  if [ "${CI:-}" = true ]; then
    echo "FAILED: $*"
    exit 1
  fi
  echo "SKIPPED: $*"
  exit 77
}

# need_host_packages - what the unpacked packages take from the machine (their
# maintainer scripts are perl, the daemon's port is named in netbase's
# /etc/services) and what the namespace needs: installed when missing.
need_host_packages() {
  local package missing=
  for package in perl netbase adduser iproute2 util-linux login; do
    dpkg-query -W -f='${Status}\n' "$package" 2>/dev/null | grep -q ' installed$' ||
      missing="$missing $package"
  done
  [ -z "$missing" ] && return 0
  echo "installing$missing"
  (export DEBIAN_FRONTEND=noninteractive
   apt-get install -y -qq --no-install-recommends $missing ||
     { apt-get update -qq && apt-get install -y -qq --no-install-recommends $missing; }
  ) </dev/null >/tmp/skerla-e2e-sendmail-apt.log 2>&1 ||
    setup_failed "could not install$missing (see /tmp/skerla-e2e-sendmail-apt.log)"
}

fetch_packages() {
  local cache=$1 package missing=
  mkdir -p "$cache"
  for package in $sm_packages; do
    compgen -G "$cache/${package}_*.deb" >/dev/null || missing="$missing $package"
  done
  [ -z "$missing" ] && return 0
  echo "downloading$missing"
  # _apt must be able to write where apt-get downloads.
  chown _apt "$cache" 2>/dev/null
  (cd "$cache" &&
   { apt-get download -q $missing || { apt-get update -qq && apt-get download -q $missing; }; }
  ) </dev/null >"$cache/apt.log" 2>&1 ||
    setup_failed "could not download$missing (see $cache/apt.log)"
}

unpack_packages() {
  local cache=$1 pkg=$2/pkg skerla=$3 deb
  mkdir -p "$pkg"
  for deb in "$cache"/*.deb; do
    dpkg-deb -x "$deb" "$pkg" || setup_failed "could not unpack $deb"
  done
  # The links that sendmail-bin's postinst makes with update-alternatives.
  ln -sf /usr/libexec/sendmail/sendmail "$pkg/usr/sbin/sendmail"
  ln -sf /usr/libexec/sendmail/sendmail "$pkg/usr/sbin/sendmail-mta"
  ln -sf /usr/libexec/sendmail/sendmail "$pkg/usr/sbin/sendmail-msp"
  ln -sf /usr/share/sendmail/newaliases "$pkg/usr/sbin/newaliases"
  ln -sf /usr/share/sendmail/runq "$pkg/usr/sbin/runq"
  ln -sf /usr/share/sendmail/mailq "$pkg/usr/bin/mailq"
  mkdir -p "$pkg/usr/lib"
  ln -sf /usr/libexec/sendmail/sendmail "$pkg/usr/lib/sendmail"
  # Where the package would put it, so that the aliases read as the README's.
  install -m 755 "$skerla" "$pkg/usr/bin/skerla"
}

in_namespace() {
  unshare --mount --net --uts --pid --fork --mount-proc --propagation private -- "$@"
}

overlay() {
  local target=$1 lower=$2 name=$3
  mkdir -p "$sm_root/$name.upper" "$sm_root/$name.work"
  mount -t overlay overlay \
    -o "lowerdir=$lower,upperdir=$sm_root/$name.upper,workdir=$sm_root/$name.work" "$target" ||
    setup_failed "could not overlay $target"
}

# overlay_system ROOT DOMAIN... - the namespace's view of the system; every
# DOMAIN is local and resolves to the loopback.
overlay_system() {
  sm_root=$1
  shift
  local pkg=$sm_root/pkg
  overlay /etc "$pkg/etc:/etc" etc
  overlay /var "$pkg/var:/var" var
  overlay /run /run run
  hostname "$sm_hostname" && echo "$sm_hostname" > /etc/hostname ||
    setup_failed "could not name the host"
  ip link set lo up || setup_failed "could not bring up the loopback"
  # Not on 127.0.0.1, whose names Sendmail would take for its own and
  # rewrite to its host name; each on a line of its own, or the MSP would
  # rewrite each to the first name of its line.
  { printf '127.0.0.1\t%s %s localhost\n::1\tlocalhost\n' "$sm_hostname" "${sm_hostname%%.*}"
    printf '127.0.0.2\t%s\n' "$@"; } > /etc/hosts
  # No name server here: a lookup is refused at once rather than timing out.
  echo 'nameserver 127.0.0.1' > /etc/resolv.conf
  # With /etc/mailname (Exim's) the package would masquerade every local
  # address as its content; the suite keeps Debian's sendmail.mc as is.
  rm -f /etc/mailname
  # The users and groups of sendmail-base's postinst, made only if missing.
  local who
  for who in smmta smmsp; do
    getent group "$who" >/dev/null || addgroup --system --quiet "$who"
    getent passwd "$who" >/dev/null ||
      adduser --system --ingroup "$who" --home /var/lib/sendmail \
              --disabled-password --quiet --gecos "$who" "$who" 2>/dev/null
    getent passwd "$who" >/dev/null || setup_failed "could not create the user $who"
  done
  chown root:smmsp /etc/mail/sasl /etc/mail/tls
  # sendmail-bin's dpkg-statoverride: the MSP runs setgid smmsp.
  chown root:smmsp "$pkg/usr/libexec/sendmail/sendmail" "$pkg/usr/libexec/sendmail/mailstats"
  chmod 2755 "$pkg/usr/libexec/sendmail/sendmail" "$pkg/usr/libexec/sendmail/mailstats"
  mount -t overlay overlay -o "lowerdir=$pkg/usr:/usr" /usr || setup_failed "could not overlay /usr"
  printf '%s\n' "$@" > "$sm_root/domains"
}

# same_mc DEFAULT MC - the same but for the lines that update_conf sets from
# /etc/mail/sendmail.conf (marked with the setting's name).
same_mc() {
  cmp -s <(grep -v -E "#(DAEMON|QUEUE|MSP)_" "$1") <(grep -v -E "#(DAEMON|QUEUE|MSP)_" "$2")
}

# configure_sendmail - sendmailconfig without its questions: the postinst's
# update_sendmail makes sendmail.mc and submit.mc from Debian's defaults,
# the databases, and sendmail.cf and submit.cf with m4.
configure_sendmail() {
  /usr/share/sendmail/update_sendmail > "$sm_root/update_sendmail.log" 2>&1
  [ -s /etc/mail/sendmail.cf ] && [ -s /etc/mail/submit.cf ] ||
    setup_failed "update_sendmail made no sendmail.cf (see $sm_root/update_sendmail.log)"
  local mc
  for mc in sendmail submit; do
    same_mc /usr/share/sendmail/cf/debian/$mc.mc /etc/mail/$mc.mc ||
      setup_failed "/etc/mail/$mc.mc differs from Debian's default"
  done
  # The one change: over a load average of 8 Sendmail queues mail instead
  # of delivering it, over 12 its daemon refuses connections. A test machine
  # passes that easily (other jobs, this suite's 3,000 deliveries), so the
  # thresholds go up in both files: a host's policy, not what is tested.
  for mc in sendmail submit; do
    sed -i "/^DOMAIN(/a define(\`confQUEUE_LA', \`1000')dnl\ndefine(\`confREFUSE_LA', \`1000')dnl" /etc/mail/$mc.mc
  done
  /usr/share/sendmail/update_sendmail >> "$sm_root/update_sendmail.log" 2>&1
  grep -q '^O QueueLA=1000' /etc/mail/submit.cf && grep -q '^O RefuseLA=1000' /etc/mail/sendmail.cf ||
    setup_failed "the load average thresholds did not reach the .cf files"
  cat "$sm_root/domains" >> /etc/mail/local-host-names
  cp /etc/aliases "$sm_root/aliases.default"
}

sendmail_pid() {
  head -1 /run/sendmail/mta/sendmail.pid 2>/dev/null
}

start_sendmail() {
  /etc/init.d/sendmail start > "$sm_root/init.log" 2>&1
  local tries=0
  until [ -n "$(sendmail_pid)" ] && kill -0 "$(sendmail_pid)" 2>/dev/null &&
        grep -q ':0019 00000000:0000 0A' /proc/net/tcp; do
    tries=$((tries + 1))
    [ $tries -gt 100 ] && setup_failed "the daemon did not start (see $sm_root/init.log)"
    sleep 0.1
  done
}

stop_sendmail() {
  /etc/init.d/sendmail stop >> "$sm_root/init.log" 2>&1
}

sendmail_version() {
  /usr/sbin/sendmail -d0.1 -bt < /dev/null 2>&1 | sed -n 's/^Version //p'
}

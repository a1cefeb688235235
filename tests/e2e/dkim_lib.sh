# dkim_lib.sh - DKIM signatures for the end-to-end tests, sourced by a suite.
#   dkim_setup DIR               a key pair in DIR (once per suite); installs
#                                python3-dkim and openssl when missing (root)
#   dkim_sign DIR CANON IN OUT [OVERSIGN]
#                                sign message file IN for example.com, selector
#                                "test", CANON "relaxed/relaxed" or
#                                "simple/simple", into OUT; OVERSIGN is a colon
#                                list of fields signed once more than IN has
#                                them, so that adding one breaks the signature
#   dkim_verify DIR FILE         exit 0 when FILE, one message as it sits in a
#                                mailbox (a leading mbox "From " line is
#                                skipped), carries a valid signature; else say
#                                why on standard output and exit 1
# An mbox holds many messages: split it into one file each first. An mbox
# quotes a body line that starts with "From " as ">From ", which breaks any
# signature; a test's posts should have no such line. The empty line that
# ends each message in an mbox does no harm: both canonicalizations ignore
# empty lines at the end of the body.
# The signer signs the fields that RFC 6376 recommends and the post has
# (dkimpy's default, From oversigned). The verifier gets the public key from
# DIR instead of DNS, so nothing leaves the machine.

dkim_python=/usr/bin/python3

dkim_setup() {
  local dir=$1
  if ! "$dkim_python" -c 'import dkim' 2>/dev/null || ! command -v openssl >/dev/null; then
    [ "$(id -u)" -eq 0 ] || { echo "dkim_setup: python3-dkim missing, and not root to install it"; return 1; }
    (export DEBIAN_FRONTEND=noninteractive
     apt-get install -y -qq --no-install-recommends python3-dkim openssl ||
       { apt-get update -qq && apt-get install -y -qq --no-install-recommends python3-dkim openssl; }
    ) </dev/null >"$dir.apt.log" 2>&1 ||
      { echo "dkim_setup: could not install python3-dkim (see $dir.apt.log)"; return 1; }
    rm -f "$dir.apt.log"
  fi
  mkdir -p "$dir" || return 1
  # dkimpy reads the PKCS#1 form of the private key only.
  openssl genrsa -traditional -out "$dir/private.pem" 2048 2>/dev/null &&
    printf 'v=DKIM1; k=rsa; p=%s' \
      "$(openssl rsa -in "$dir/private.pem" -pubout -outform DER 2>/dev/null | base64 -w0)" \
      > "$dir/test._domainkey.example.com.txt" ||
    { echo "dkim_setup: could not make a key pair in $dir"; return 1; }
  chmod 644 "$dir/test._domainkey.example.com.txt"
}

dkim_sign() {
  "$dkim_python" - "$@" <<'EOF'
import sys, dkim
dir, canon, infile, outfile = sys.argv[1:5]
oversign = [f for f in (sys.argv[5] if len(sys.argv) > 5 else "").split(":") if f]
message = open(infile, "rb").read()
# The signature's own line ends follow the message's.
linesep = b"\r\n" if message.split(b"\n", 1)[0].endswith(b"\r") else b"\n"
signer = dkim.DKIM(message, linesep=linesep)
fields = signer.default_sign_headers()
for name in oversign:
    present = sum(1 for n, _ in signer.headers if n.lower() == name.lower().encode())
    listed = sum(1 for n in fields if n.lower() == name.lower().encode())
    fields += [name.encode()] * (present + 1 - listed)
header_canon, body_canon = canon.encode().split(b"/")
signature = signer.sign(b"test", b"example.com", open(dir + "/private.pem", "rb").read(),
                        canonicalize=(header_canon, body_canon), include_headers=fields)
open(outfile, "wb").write(signature + message)
EOF
}

dkim_verify() {
  "$dkim_python" - "$@" <<'EOF'
import sys, logging, dkim
dir, path = sys.argv[1:3]
message = open(path, "rb").read()
if message.startswith(b"From "):
    message = message.split(b"\n", 1)[1]
key = open(dir + "/test._domainkey.example.com.txt", "rb").read()
def dns(name, timeout=5):
    return key if name == b"test._domainkey.example.com." else None
notes = []
class Notes(logging.Handler):
    def emit(self, record):
        note = record.getMessage()
        if not note.startswith(("sig:", "headers:")):
            notes.append(note[:200])
logger = logging.getLogger("dkim_verify")
logger.setLevel(logging.DEBUG)
logger.addHandler(Notes())
verifier = dkim.DKIM(message, logger=logger)
# The author's signature may sit below others that an MTA added.
signatures = sum(1 for n, _ in verifier.headers if n.lower() == b"dkim-signature")
valid = False
for index in range(signatures):
    try:
        valid = verifier.verify(idx=index, dnsfunc=dns)
    except dkim.DKIMException as e:
        notes.append(str(e))
    if valid:
        break
if not valid:
    if signatures == 0:
        notes.append("no DKIM-Signature field")
    print("dkim_verify %s: invalid: %s" % (path, "; ".join(notes[-3:])))
    sys.exit(1)
EOF
}

#!/usr/bin/env bash
# Writes the seed corpus: request frames for the message loop and certificate DERs made with
# the openssl tool. The committed seeds came from this script; rerunning it gives new keys and
# serial numbers, which is fine for seeds.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
frames="$here/corpus/frames"
certs="$here/corpus/cert"
mkdir -p "$frames" "$certs"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

# One native-messaging frame per argument: 32-bit little-endian length, then the JSON.
frame() {
    local body
    for body in "$@"; do
        python3 -c 'import sys, struct; b = sys.argv[1].encode(); sys.stdout.buffer.write(struct.pack("<I", len(b)) + b)' "$body"
    done
}

digest='n4bQgYhMfWWaL+qgxVrQFaO/TxsrC4Is0V1sFbDwCgg='
frame '{"action":"GetSelCertFromToken","nonce":"n1"}' > "$frames/select.bin"
frame '{"action":"GSTReturnSign","hash":"GSTIN|27AAAAA0000A1Z5|2024","hashAlgorithm":"SHA-256","nonce":"n2"}' > "$frames/gst.bin"
frame '{"action":"ITReturnSign","hash":"'"$digest"'","PAN":"ABCDE1234F","hashAlgorithm":"SHA256","nonce":"n3"}' > "$frames/it.bin"
frame '{"action":"PdfSignFromToken","hash":"'"$digest"'","certThumbPrint":"FUZZ","hashAlgorithm":"SHA-512","nonce":"n4"}' > "$frames/pdf.bin"
frame '{"action":"SignAuthToken","authToken":"session-42","hashAlgorithm":"","nonce":7}' > "$frames/auth.bin"
frame '{"action":"SignXML","xmlDoc":"<a/>","xmlSignParms":"p","nonce":"n6"}' \
      '{"action":"Ping","text":"hello"}' 'not json' '[1,2]' > "$frames/mixed.bin"
{ frame '{"action":"PdfSignFromToken","hash":"","certThumbPrint":"FUZZ"}'
  python3 -c 'import sys, struct; sys.stdout.buffer.write(struct.pack("<I", 64 * 1024 * 1024 + 1) + b"{}")'
} > "$frames/oversize.bin"
python3 -c 'import sys, struct; sys.stdout.buffer.write(struct.pack("<I", 40) + b"{\"action\":\"GSTR\0eturnSign\"}")' > "$frames/short-nul.bin"

# Certificates: RSA and EC, v3 with the usual extensions, a CA, a v1 certificate, UTF-8 names.
openssl req -x509 -newkey rsa:2048 -nodes -keyout "$work/ca.key" -sha256 -days 365 \
    -subj "/C=IN/O=Seed CA/CN=Seed Root" -addext "basicConstraints=critical,CA:TRUE" \
    -addext "keyUsage=critical,keyCertSign,cRLSign" -outform DER -out "$certs/ca.der" 2>/dev/null
openssl req -new -newkey rsa:2048 -nodes -keyout "$work/signer.key" \
    -subj "/C=IN/O=Seed Org/CN=Asha Verma" -out "$work/signer.csr" 2>/dev/null
printf 'keyUsage=critical,digitalSignature,nonRepudiation\nsubjectAltName=email:asha@example.in\n' > "$work/signer.ext"
openssl x509 -req -in "$work/signer.csr" -CA "$certs/ca.der" -CAform DER -CAkey "$work/ca.key" \
    -set_serial 4660 -days 30 -sha256 -extfile "$work/signer.ext" -outform DER \
    -out "$certs/signer.der" 2>/dev/null
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout "$work/ec.key" \
    -sha384 -days 10 -utf8 -subj "/C=IN/O=Bhārat Seed/CN=Ravi Kumār/emailAddress=ravi@example.in" \
    -outform DER -out "$certs/ec-utf8.der" 2>/dev/null
openssl x509 -req -in "$work/signer.csr" -signkey "$work/signer.key" -days 1 -sha1 \
    -outform DER -out "$certs/v1.der" 2>/dev/null

#!/usr/bin/env bash
# Makes a fresh SoftHSM2 token for demos and tests, with a small certificate hierarchy on it.
#
#   make-demo-token.sh DIR [PIN]
#
# DIR gets its own softhsm2.conf (tokens in DIR/tokens), the certificates and keys in DIR/certs,
# a description of them in DIR/token.json and DIR/env to source for SOFTHSM2_CONF. Running it
# again over the same DIR starts from nothing. The PINs are demo values only; PV_DEMO_PIN and
# PV_DEMO_SO_PIN override them, and a PIN argument overrides PV_DEMO_PIN.
set -euo pipefail

readonly TOKEN_LABEL="Penvault Demo"
readonly MODULE="${PV_SOFTHSM_MODULE:-/usr/lib/softhsm/libsofthsm2.so}"

fail() {
    echo "make-demo-token: $*" >&2
    exit 1
}

trap 'fail "step failed (line $LINENO): $BASH_COMMAND"' ERR

usage() {
    echo "usage: $(basename "$0") DIR [PIN]" >&2
    exit 2
}

check_tools() {
    local tool
    for tool in openssl pkcs11-tool softhsm2-util date; do
        command -v "$tool" >/dev/null || fail "$tool is not installed"
    done
    [[ -r "$MODULE" ]] || fail "SoftHSM2 module not found at $MODULE"
}

check_pin() {
    local what=$1 pin=$2
    ((${#pin} >= 4 && ${#pin} <= 255)) || fail "$what must be 4 to 255 characters long"
}

# Removes only what an earlier run made, so that a DIR holding other files is left alone.
prepare_dir() {
    mkdir -p "$DIR" || fail "cannot create $DIR"
    DIR=$(cd "$DIR" && pwd)
    rm -rf "$DIR/tokens" "$DIR/certs" "$DIR/.work" "$DIR/softhsm2.conf" "$DIR/token.json" "$DIR/env"
    mkdir -p "$DIR/tokens" "$DIR/certs" "$DIR/.work"
    chmod 700 "$DIR/tokens" "$DIR/.work"
}

write_softhsm_conf() {
    cat >"$DIR/softhsm2.conf" <<EOF
directories.tokendir = $DIR/tokens
objectstore.backend = file
log.level = ERROR
slots.removable = false
slots.mechanisms = ALL
library.reset_on_fork = false
EOF
    printf 'export SOFTHSM2_CONF=%q\n' "$DIR/softhsm2.conf" >"$DIR/env"
    export SOFTHSM2_CONF="$DIR/softhsm2.conf"
}

# One configuration for every step, so that the system's openssl.cnf adds nothing unexpected.
write_openssl_conf() {
    cat >"$WORK/openssl.cnf" <<EOF
[req]
distinguished_name = dn
prompt = no
[dn]

[ca_ext]
basicConstraints = critical, CA:TRUE
keyUsage = critical, keyCertSign, cRLSign
subjectKeyIdentifier = hash

[signer_ext]
basicConstraints = critical, CA:FALSE
keyUsage = critical, digitalSignature, nonRepudiation
subjectAltName = email:asha.verma@penvault.example
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid

[noemail_ext]
basicConstraints = critical, CA:FALSE
keyUsage = critical, digitalSignature
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid

[expired_ext]
basicConstraints = critical, CA:FALSE
keyUsage = critical, digitalSignature
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid

# openssl x509 in OpenSSL 3.0 cannot set a start date; openssl ca can.
[ca]
default_ca = throwaway
[throwaway]
dir = $WORK/db
database = \$dir/index.txt
serial = \$dir/serial
new_certs_dir = \$dir
certificate = $CERTS/ca.pem
private_key = $WORK/ca.key
default_md = sha256
policy = any
unique_subject = no
copy_extensions = none
[any]
commonName = supplied
EOF
    mkdir -p "$WORK/db"
    : >"$WORK/db/index.txt"
    echo 1000 >"$WORK/db/serial"
}

# Keeps a step's chatter out of sight unless it fails.
quiet() {
    local log
    log=$(mktemp "$WORK/log.XXXXXX")
    "$@" >"$log" 2>&1 || {
        cat "$log" >&2
        fail "command failed: $*"
    }
    rm -f "$log"
}

new_key() {
    quiet openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out "$1"
}

make_ca() {
    new_key "$WORK/ca.key"
    quiet openssl req -config "$WORK/openssl.cnf" -new -x509 -key "$WORK/ca.key" -sha256 \
        -days 3650 -set_serial 1 -subj "/CN=Penvault Demo CA/O=Penvault Demo" \
        -extensions ca_ext -out "$CERTS/ca.pem"
}

# name, subject, extension section, serial
make_issued() {
    local name=$1 subject=$2 ext=$3 serial=$4
    new_key "$CERTS/$name.key"
    quiet openssl req -config "$WORK/openssl.cnf" -new -key "$CERTS/$name.key" -subj "$subject" \
        -out "$WORK/$name.csr"
    quiet openssl x509 -req -in "$WORK/$name.csr" -CA "$CERTS/ca.pem" -CAkey "$WORK/ca.key" \
        -sha256 -days 730 -set_serial "$serial" -extfile "$WORK/openssl.cnf" -extensions "$ext" \
        -out "$CERTS/$name.pem"
}

make_expired() {
    local start end
    start=$(date -u -d '30 days ago' +%y%m%d%H%M%SZ)
    end=$(date -u -d '1 day ago' +%y%m%d%H%M%SZ)
    new_key "$CERTS/expired.key"
    quiet openssl req -config "$WORK/openssl.cnf" -new -key "$CERTS/expired.key" \
        -subj "/CN=Old Signer" -out "$WORK/expired.csr"
    quiet openssl ca -batch -config "$WORK/openssl.cnf" -notext -startdate "$start" \
        -enddate "$end" -extfile "$WORK/openssl.cnf" -extensions expired_ext \
        -in "$WORK/expired.csr" -out "$CERTS/expired.pem"
}

to_der() {
    quiet openssl x509 -in "$CERTS/$1.pem" -outform DER -out "$CERTS/$1.der"
}

hex_id() {
    printf '%s' "$1" | od -An -tx1 -v | tr -d ' \n'
    printf '00'
}

init_token() {
    quiet softhsm2-util --init-token --free --label "$TOKEN_LABEL" --pin "$PIN" --so-pin "$SO_PIN"
}

# file, type, name: the CKA_ID is the name's text followed by one zero byte.
write_object() {
    local file=$1 type=$2 name=$3
    quiet pkcs11-tool --module "$MODULE" --token-label "$TOKEN_LABEL" --login --pin "$PIN" \
        --write-object "$file" --type "$type" --id "$(hex_id "$name")" --label "$name"
}

json_string() {
    local s=${1//\\/\\\\}
    s=${s//\"/\\\"}
    printf '"%s"' "$s"
}

# name, has key, is CA
json_entry() {
    local name=$1 has_key=$2 is_ca=$3 key=null
    [[ $has_key == yes ]] && key=$(json_string "$CERTS/$name.key")
    printf '    {"label": %s, "cka_id": %s, "cert_der": %s, "cert_pem": %s, "key": %s, "ca": %s}' \
        "$(json_string "$name")" "$(json_string "$name")" "$(json_string "$CERTS/$name.der")" \
        "$(json_string "$CERTS/$name.pem")" "$key" "$is_ca"
}

write_token_json() {
    {
        printf '{\n  "token_label": %s,\n  "module": %s,\n  "pin": %s,\n  "softhsm2_conf": %s,\n' \
            "$(json_string "$TOKEN_LABEL")" "$(json_string "$MODULE")" "$(json_string "$PIN")" \
            "$(json_string "$SOFTHSM2_CONF")"
        printf '  "certificates": [\n'
        json_entry ca no true
        printf ',\n'
        json_entry signer yes false
        printf ',\n'
        json_entry noemail yes false
        printf ',\n'
        json_entry expired yes false
        printf '\n  ]\n}\n'
    } >"$DIR/token.json"
}

main() {
    (($# >= 1 && $# <= 2)) || usage
    DIR=$1
    PIN=${2:-${PV_DEMO_PIN:-123456}}
    SO_PIN=${PV_DEMO_SO_PIN:-12345678}
    check_pin "user PIN" "$PIN"
    check_pin "SO PIN" "$SO_PIN"
    check_tools
    umask 077
    prepare_dir
    CERTS="$DIR/certs"
    WORK="$DIR/.work"
    write_softhsm_conf
    write_openssl_conf

    make_ca
    # Key generation dominates the run time, so the three end entities are made side by side.
    local pids=() pid
    make_issued signer "/CN=Asha Verma/O=Penvault Demo" signer_ext 2001 &
    pids+=($!)
    make_issued noemail "/CN=Ravi Kumar" noemail_ext 2002 &
    pids+=($!)
    make_expired &
    pids+=($!)
    for pid in "${pids[@]}"; do
        wait "$pid" || fail "certificate creation failed"
    done

    local name
    for name in ca signer noemail expired; do
        to_der "$name"
    done

    init_token
    for name in ca signer noemail expired; do
        write_object "$CERTS/$name.der" cert "$name"
    done
    for name in signer noemail expired; do
        write_object "$CERTS/$name.key" privkey "$name"
    done

    write_token_json
    rm -rf "$WORK"
    echo "Token \"$TOKEN_LABEL\" ready in $DIR (source $DIR/env to use it)"
}

main "$@"

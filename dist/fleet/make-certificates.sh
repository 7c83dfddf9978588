#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# A test CA for the fleet's broker and the certificates signed by it, with
# OpenSSL's command line:
#
#   dist/fleet/make-certificates.sh [--broker NAME]... DIR SERIAL...
#
# makes in DIR (kept if there already, so that devices can be added later):
#   ca.crt, ca.key              the CA (ten years)
#   broker.crt, broker.key      the broker's, its names from --broker
#                               (host names or IP addresses; default
#                               localhost and 127.0.0.1)
#   fleet-web.crt, fleet-web.key   the fleet page's (common name "fleet-web")
#   devices/SERIAL/             per device: ca.crt, device.crt, device.key
#                               (common name SERIAL), the files tevfleet
#                               reads from /etc/tevfleet
# Every key is an EC key (P-256: small, and cheap for the device to sign
# with in each handshake), mode 0600.
set -euo pipefail

usage() { echo "usage: $0 [--broker NAME]... DIR SERIAL..." >&2; exit 2; }

broker_names=()
while [ $# -gt 0 ]; do
  case $1 in
    --broker) [ $# -ge 2 ] || usage; broker_names+=("$2"); shift 2 ;;
    --broker=*) broker_names+=("${1#--broker=}"); shift ;;
    -h|--help) usage ;;
    --) shift; break ;;
    -*) usage ;;
    *) break ;;
  esac
done
[ $# -ge 1 ] || usage
dir=$1; shift
[ ${#broker_names[@]} -gt 0 ] || broker_names=(localhost 127.0.0.1)

# A common name becomes the broker's user name and a topic level: the
# characters MQTT gives a meaning to, and "/", have no place in it.
valid_name() { [[ $1 =~ ^[A-Za-z0-9][A-Za-z0-9._-]*$ ]]; }
for serial in "$@"; do
  valid_name "$serial" || { echo "$0: not a usable serial: '$serial'" >&2; exit 2; }
  [ "$serial" != fleet-web ] || { echo "$0: 'fleet-web' is the fleet page's name" >&2; exit 2; }
done

umask 077
mkdir -p "$dir"

new_key() { openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$1" 2>/dev/null; chmod 0600 "$1"; }

# sign NAME KEY CERT EXTENSIONS: a certificate for KEY, common name NAME,
# signed by the CA.
sign() {
  local name=$1 key=$2 cert=$3 extensions=$4
  openssl req -new -key "$key" -subj "/O=Tev fleet/CN=$name" |
    openssl x509 -req -CA "$dir/ca.crt" -CAkey "$dir/ca.key" -CAcreateserial \
      -CAserial "$dir/ca.srl" -days 825 -sha256 -extfile <(printf '%s\n' "$extensions") \
      -out "$cert" 2>/dev/null
  chmod 0644 "$cert"
}

client_extensions='basicConstraints=critical,CA:FALSE
keyUsage=critical,digitalSignature
extendedKeyUsage=clientAuth'

if [ ! -f "$dir/ca.key" ]; then
  new_key "$dir/ca.key"
  openssl req -new -x509 -key "$dir/ca.key" -subj "/O=Tev fleet/CN=Tev fleet test CA" -days 3650 -sha256 \
    -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" \
    -out "$dir/ca.crt"
  chmod 0644 "$dir/ca.crt"
fi

alt_names=()
for name in "${broker_names[@]}"; do
  if [[ $name =~ ^[0-9.]+$ || $name == *:* ]]; then alt_names+=("IP:$name"); else alt_names+=("DNS:$name"); fi
done
new_key "$dir/broker.key"
sign "${broker_names[0]}" "$dir/broker.key" "$dir/broker.crt" "basicConstraints=critical,CA:FALSE
keyUsage=critical,digitalSignature
extendedKeyUsage=serverAuth
subjectAltName=$(IFS=,; echo "${alt_names[*]}")"

if [ ! -f "$dir/fleet-web.key" ]; then
  new_key "$dir/fleet-web.key"
  sign fleet-web "$dir/fleet-web.key" "$dir/fleet-web.crt" "$client_extensions"
fi

for serial in "$@"; do
  device=$dir/devices/$serial
  mkdir -p "$device"
  install -m 0644 "$dir/ca.crt" "$device/ca.crt"
  [ -f "$device/device.key" ] || new_key "$device/device.key"
  sign "$serial" "$device/device.key" "$device/device.crt" "$client_extensions"
done

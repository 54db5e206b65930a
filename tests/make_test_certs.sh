#!/bin/sh
# Makes the certificates the TLS tests use, fresh each run, in directory $1:
#   ca.pem/ca.key            a test CA
#   server.pem/server.key    signed by it for localhost, 127.0.0.1 and ::1
#   client.pem/client.key    a client certificate signed by it
#   other.key                a key that matches no certificate
#   encrypted.key            server.key protected by the passphrase "secret"
#   selfsigned.pem/.key      a self-signed server certificate nobody trusts
# EC P-256 keys: quick to make, accepted at security level 2.
set -eu
dir=$1
cd "$dir"
key() { openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$1" 2>/dev/null; }
key ca.key
openssl req -x509 -new -key ca.key -subj "/CN=Tandrel Test CA" -days 2 -out ca.pem \
  -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" 2>/dev/null
sign() {  # name, subject, extensions file, days offset args
  openssl req -new -key "$1.key" -subj "$2" -out "$1.csr" 2>/dev/null
  openssl x509 -req -in "$1.csr" -CA ca.pem -CAkey ca.key -CAcreateserial -out "$3" \
    -extfile "$1.ext" $4 2>/dev/null
}
key server.key
printf 'subjectAltName=DNS:localhost,IP:127.0.0.1,IP:::1\nextendedKeyUsage=serverAuth\n' > server.ext
sign server "/CN=localhost" server.pem "-days 2"
key client.key
printf 'extendedKeyUsage=clientAuth\n' > client.ext
sign client "/CN=test-esme" client.pem "-days 2"
key other.key
openssl pkey -in server.key -aes256 -passout pass:secret -out encrypted.key 2>/dev/null
key selfsigned.key
openssl req -x509 -new -key selfsigned.key -subj "/CN=localhost" -days 2 -out selfsigned.pem \
  -addext "subjectAltName=DNS:localhost,IP:127.0.0.1,IP:::1" 2>/dev/null
rm -f ./*.csr ./*.ext ./*.srl
chmod 600 ./*.key

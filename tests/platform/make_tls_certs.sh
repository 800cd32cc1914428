#!/bin/sh
# Makes the certificates the TLS tests use, with the openssl command, into DIR:
#   ca.pem             a test CA (the clients' trust anchor)
#   server.pem/.key    a server certificate for localhost and 127.0.0.1
#   rsa.pem/.key       the same with an RSA key
#   renewed.pem/.key   a second one, as a renewal brings it
#   expired.pem/.key   one whose validity ended in 2020
#   other.key          a key that matches none of them
#   encrypted.key      server.key under a passphrase
#   notpem.pem         a certificate in DER form, not PEM
#   usage: make_tls_certs.sh DIR
set -eu
dir=$1
mkdir -p "$dir"
cd "$dir"
ec="-newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes"

openssl req -x509 $ec -keyout ca.key -out ca.pem -days 30 -subj "/CN=pop3 test CA" \
    -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign 2>/dev/null
cat >ext.cnf <<'END'
basicConstraints = CA:FALSE
subjectAltName = DNS:localhost, IP:127.0.0.1
extendedKeyUsage = serverAuth
END
leaf() {  # name, common name[, key options]
    openssl req ${3:-$ec} -keyout "$1.key" -out "$1.csr" -subj "/CN=$2" 2>/dev/null
    openssl x509 -req -in "$1.csr" -CA ca.pem -CAkey ca.key -CAcreateserial -days 30 \
        -extfile ext.cnf -out "$1.pem" 2>/dev/null
}
leaf server localhost
leaf renewed renewed.localhost
leaf rsa localhost "-newkey rsa:2048 -nodes"

# Dates in the past need the ca command.
mkdir -p db
: >db/index.txt
cat >ca.cnf <<'END'
[ca]
default_ca = test
[test]
database = db/index.txt
new_certs_dir = db
serial = db/serial
default_md = sha256
policy = anything
x509_extensions = leaf
[anything]
commonName = supplied
[leaf]
basicConstraints = CA:FALSE
subjectAltName = DNS:localhost, IP:127.0.0.1
END
echo 1000 >db/serial
openssl req $ec -keyout expired.key -out expired.csr -subj "/CN=expired.localhost" 2>/dev/null
openssl ca -batch -config ca.cnf -cert ca.pem -keyfile ca.key -in expired.csr -out expired.pem \
    -startdate 20200101000000Z -enddate 20200201000000Z -notext 2>/dev/null

openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out other.key 2>/dev/null
openssl pkey -in server.key -out encrypted.key -aes256 -passout pass:secret 2>/dev/null
openssl x509 -in server.pem -outform DER -out notpem.pem
rm -rf db ./*.csr ext.cnf ca.cnf ca.srl

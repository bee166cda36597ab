#pragma once
// A fresh self-signed certificate for 127.0.0.1 / localhost (or the names given, in OpenSSL's
// subjectAltName spelling), for TLS tests over loopback. Certificates trusted together need
// common names of their own: a verifier looks a certificate's issuer up by its name.
#include <string>

namespace velk::test {

struct SelfSignedCert {
    std::string cert_pem;
    std::string key_pem;             // PKCS #8
    std::string sha256_fingerprint;  // of the DER form, 64 lower-case hex digits
};

SelfSignedCert make_self_signed_cert(const std::string& names = "IP:127.0.0.1,DNS:localhost",
                                     const std::string& common_name = "localhost");

}  // namespace velk::test

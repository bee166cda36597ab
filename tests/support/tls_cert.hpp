#pragma once
// A fresh self-signed certificate for 127.0.0.1 / localhost, for TLS tests over loopback.
#include <string>

namespace velk::test {

struct SelfSignedCert {
    std::string cert_pem;
    std::string key_pem;  // PKCS #8
    std::string sha256_fingerprint;  // of the DER form, 64 lower-case hex digits
};

SelfSignedCert make_self_signed_cert();

}  // namespace velk::test

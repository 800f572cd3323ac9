#pragma once
// Certificates made at test time with the openssl command-line tool; none are
// kept in the repository.

#include <string>

class TestCertificates {
public:
    struct Pair {
        std::string cert;
        std::string key;
        std::string combined;  // certificate followed by key, as the client file holds them
    };

    // A self-signed EC certificate for commonName, valid from now for 30 days, in
    // files named after name in the test folder.
    static Pair selfSigned(const std::string& name, const std::string& commonName);

    // The same with a validity period of its own, each end as "YYYYMMDDHHMMSSZ" (UTC):
    // a certificate that has expired, or one that is not valid yet.
    static Pair dated(const std::string& name, const std::string& commonName, const std::string& notBefore,
                      const std::string& notAfter);

    // The key of pair encrypted with password, and a client file of certificate and
    // encrypted key.
    static std::string encryptedClientFile(const Pair& pair, const std::string& name, const std::string& password);

    static bool run(const std::string& commandLine);
};

#include "tests/support/TestCertificates.h"

#include <cstdlib>
#include <fstream>
#include <stdexcept>

#include "tests/support/TestEnv.h"

bool TestCertificates::run(const std::string& commandLine) {
    return std::system((commandLine + " >/dev/null 2>&1").c_str()) == 0;
}

TestCertificates::Pair TestCertificates::selfSigned(const std::string& name, const std::string& commonName) {
    Pair p{testenv::path(name + ".crt"), testenv::path(name + ".key"), testenv::path(name + ".pem")};
    const std::string cmd = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout '" +
                            p.key + "' -out '" + p.cert + "' -days 30 -subj '/CN=" + commonName + "'";
    if (!run(cmd)) throw std::runtime_error("openssl could not make a certificate: " + cmd);
    std::ofstream(p.combined) << std::ifstream(p.cert).rdbuf() << std::ifstream(p.key).rdbuf();
    return p;
}

std::string TestCertificates::encryptedClientFile(const Pair& pair, const std::string& name,
                                                  const std::string& password) {
    const std::string encrypted = testenv::path(name + ".enckey");
    const std::string file = testenv::path(name + ".pem");
    if (!run("openssl pkey -in '" + pair.key + "' -aes256 -passout 'pass:" + password + "' -out '" + encrypted + "'"))
        throw std::runtime_error("openssl could not encrypt a key");
    std::ofstream(file) << std::ifstream(pair.cert).rdbuf() << std::ifstream(encrypted).rdbuf();
    return file;
}

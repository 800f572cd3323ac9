/*
 * Makes certificates for tests by running the openssl command-line tool through the shell, and
 * writes each result into the per-process test folder, so the next startAfresh removes it.
 * selfSigned and dated both return the certificate, the key and a combined file holding the
 * certificate followed by the key. encryptedClientFile takes such a pair and writes a second
 * combined file whose key is encrypted with a password. A failing openssl run throws
 * std::runtime_error carrying the command text.
 */
#include "tests/support/TestCertificates.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "tests/support/TestEnv.h"

bool TestCertificates::run(const std::string& commandLine) {
    // True only when the shell reports exit status 0; stdout and stderr go to /dev/null, so a
    // failure shows only as false.
    return std::system((commandLine + " >/dev/null 2>&1").c_str()) == 0;
}

TestCertificates::Pair TestCertificates::selfSigned(const std::string& name, const std::string& commonName) {
    Pair p{testenv::path(name + ".crt"), testenv::path(name + ".key"), testenv::path(name + ".pem")};
    // Single quotes around the paths keep spaces in the test folder from splitting arguments;
    // -nodes leaves the key unencrypted, so the combined file reads without a password.
    const std::string cmd = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout '" +
                            p.key + "' -out '" + p.cert + "' -days 30 -subj '/CN=" + commonName + "'";
    if (!run(cmd)) throw std::runtime_error("openssl could not make a certificate: " + cmd);
    // Runs only after openssl succeeded; the combined file is overwritten each time, with the
    // certificate first and the key second.
    std::ofstream(p.combined) << std::ifstream(p.cert).rdbuf() << std::ifstream(p.key).rdbuf();
    return p;
}

TestCertificates::Pair TestCertificates::dated(const std::string& name, const std::string& commonName,
                                               const std::string& notBefore, const std::string& notAfter) {
    // The request tool only counts days from now; the signing tool takes both dates.
    // It keeps a small database of what it signed, in a folder of its own.
    Pair p{testenv::path(name + ".crt"), testenv::path(name + ".key"), testenv::path(name + ".pem")};
    // A folder per name keeps one dated certificate's database and serial apart from another's, so
    // calls with different names share no state.
    const std::string folder = testenv::path(name + ".signing");
    std::filesystem::create_directories(folder);
    std::ofstream(folder + "/index.txt").flush();
    std::ofstream(folder + "/serial") << "01\n";
    // unique_subject = no lets the same common name be signed more than once in that database; the
    // any policy requires only a commonName.
    std::ofstream(folder + "/signing.cnf") << "[ca]\ndefault_ca = dated\n[dated]\ndatabase = " << folder
                                           << "/index.txt\nnew_certs_dir = " << folder << "\nserial = " << folder
                                           << "/serial\ndefault_md = sha256\npolicy = any\nunique_subject = no\n"
                                              "[any]\ncommonName = supplied\n";
    const std::string request = folder + "/request.csr";
    const std::string make = "openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout '" +
                             p.key + "' -out '" + request + "' -subj '/CN=" + commonName + "'";
    const std::string sign = "openssl ca -batch -notext -selfsign -config '" + folder + "/signing.cnf' -keyfile '" +
                             p.key + "' -in '" + request + "' -out '" + p.cert + "' -startdate " + notBefore +
                             " -enddate " + notAfter;
    // The request is made first, then signed with its own key (-selfsign); if either step fails,
    // the sign command is quoted in the error.
    if (!run(make) || !run(sign)) throw std::runtime_error("openssl could not make a dated certificate: " + sign);
    std::ofstream(p.combined) << std::ifstream(p.cert).rdbuf() << std::ifstream(p.key).rdbuf();
    return p;
}

std::string TestCertificates::encryptedClientFile(const Pair& pair, const std::string& name,
                                                  const std::string& password) {
    // The files are named after name, not the pair: passing the pair's own name makes file the
    // same path as pair.combined, since both end in .pem.
    const std::string encrypted = testenv::path(name + ".enckey");
    const std::string file = testenv::path(name + ".pem");
    if (!run("openssl pkey -in '" + pair.key + "' -aes256 -passout 'pass:" + password + "' -out '" + encrypted + "'"))
        throw std::runtime_error("openssl could not encrypt a key");
    std::ofstream(file) << std::ifstream(pair.cert).rdbuf() << std::ifstream(encrypted).rdbuf();
    return file;
}

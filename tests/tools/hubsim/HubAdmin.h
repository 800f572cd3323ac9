#pragma once
// The hub's administration: the document it hands the manager (an XRC dialog and
// its script, enciphered with the administrator password), and the hub's side of
// the enciphered requests that the script sends back.
//
// Requests (type 59) and answers (type 60) share one plaintext layout: three
// little-endian 32-bit lengths, then the three texts (command or answer,
// callback, context). The hub understands two commands:
//
//   get <name>            answer: the setting's value ("" for an unknown name)
//   set <name> <value>    stores the value; answer: "ok <name>"
//
// The callback and context of a request come back unchanged in its answer. A
// password change (type 71) is the new password and a zero byte, enciphered with
// the key of the current password with its last byte zeroed; the hub adopts it.
//
// Documents: settings (a dialog with a name field, a check box, a choice and two
// buttons, whose script reads and writes the hub's settings), malformed (an XML
// text that is no complete document), nodialog (no "mainDialog"), noscript (no
// "script" object), throws (the script throws at its top level), recursion (the
// script recurses without end), files (the script reads and writes files on
// paths it names itself), password (the script changes the administrator
// password to "changed-admin-pw", reads the hub name under the new password and
// closes the dialog once the answer is in).

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "tests/tools/hubsim/Scenario.h"

class HubAdmin {
public:
    explicit HubAdmin(const Scenario::Admin& admin);

    // The key of every request: the password's UTF-8 bytes, zero-filled or cut to
    // the larger of 8 and the password's length in UTF-16 code units.
    static std::vector<uint8_t> passwordKey(const std::string& password);
    // The key of a password change: the UTF-8 bytes zero-filled to at least 8,
    // with the last byte zeroed.
    static std::vector<uint8_t> passwordChangeKey(const std::string& password);
    // Blowfish CFB64 from the fixed initialisation vector.
    static std::vector<uint8_t> cipher(const std::vector<uint8_t>& key, const uint8_t* data, size_t length,
                                       bool encrypt);
    static std::string document(const std::string& kind);

    // The start data: the document of that kind (empty: the scenario's),
    // enciphered with the current password.
    std::vector<uint8_t> startData(const std::string& kind);
    // A request: *logText describes it deciphered. Returns the enciphered answer,
    // or nothing when the request does not hold its own lengths.
    std::vector<uint8_t> request(const uint8_t* data, size_t length, std::string* logText);
    // A password change; returns its log text.
    std::string passwordChange(const uint8_t* data, size_t length);

private:
    std::mutex lock;
    std::string password;
    std::string documentKind;
    std::map<std::string, std::string> settings;
};

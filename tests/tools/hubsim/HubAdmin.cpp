// The low-level Blowfish calls are deprecated in OpenSSL 3 but still present.
#define OPENSSL_API_COMPAT 10101
#include <openssl/blowfish.h>

#include "tests/tools/hubsim/HubAdmin.h"

#include <algorithm>
#include <cstring>

namespace {

// The initialisation vector every cipher call starts from. cipher copies it into a local buffer
// first, because the CFB routine advances the vector it is given, and a shared one would chain
// each message onto the one before.
const unsigned char kIv[8] = {0x5a, 0x17, 0xc3, 0xe9, 0x0b, 0x4d, 0x6f, 0x28};

// Counts UTF-16 code units by counting each byte that is not a continuation byte (10xxxxxx) once,
// and each four-byte lead (0xF0 and up) twice. For "aé" followed by a four-byte character, the
// bytes are 1 + 2 + 4 = 7 and the count is 1 + 1 + 2 = 4. Malformed bytes are counted like
// single-byte characters.
size_t utf16Units(const std::string& utf8) {
    size_t n = 0;
    for (unsigned char c : utf8) {
        if ((c & 0xC0) == 0x80) continue;  // continuation byte
        n += c >= 0xF0 ? 2 : 1;            // four-byte sequences are surrogate pairs
    }
    return n;
}

// Appends v as four little-endian bytes: 0x0102 gives 02 01 00 00.
void putLength(std::vector<uint8_t>& out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// Reads back, as one value, the four little-endian bytes that putLength writes.
uint32_t lengthAt(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// Builds the plaintext layout shared by requests and answers: three lengths, then the texts back
// to back with no terminators. For "ok mode", "applied" and "" the result is 12 + 7 + 7 + 0 = 26
// bytes.
std::vector<uint8_t> layout(const std::string& a, const std::string& b, const std::string& c) {
    std::vector<uint8_t> out;
    putLength(out, static_cast<uint32_t>(a.size()));
    putLength(out, static_cast<uint32_t>(b.size()));
    putLength(out, static_cast<uint32_t>(c.size()));
    for (const std::string* s : {&a, &b, &c}) out.insert(out.end(), s->begin(), s->end());
    return out;
}

// kHead opens the XRC resource. kDialog is a whole dialog object, and withScript or document
// closes the resource after it.
const char* const kHead =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<resource xmlns=\"http://www.wxwidgets.org/wxxrc\" version=\"2.5.3.0\">\n";

// The control names (hubname, autoupdate, mode, apply, close) are the names the script below looks
// up, and the names its set commands send as setting names.
const char* const kDialog =
    "  <object class=\"wxDialog\" name=\"mainDialog\">\n"
    "    <title>Hub settings</title>\n"
    "    <style>wxDEFAULT_DIALOG_STYLE</style>\n"
    "    <object class=\"wxBoxSizer\">\n"
    "      <orient>wxVERTICAL</orient>\n"
    "      <object class=\"sizeritem\"><flag>wxALL</flag><border>6</border>\n"
    "        <object class=\"wxStaticText\" name=\"hubnameLabel\"><label>Hub name</label></object></object>\n"
    "      <object class=\"sizeritem\"><flag>wxALL|wxEXPAND</flag><border>6</border>\n"
    "        <object class=\"wxTextCtrl\" name=\"hubname\"><size>360,-1</size></object></object>\n"
    "      <object class=\"sizeritem\"><flag>wxALL</flag><border>6</border>\n"
    "        <object class=\"wxCheckBox\" name=\"autoupdate\"><label>Automatic updates</label></object></object>\n"
    "      <object class=\"sizeritem\"><flag>wxALL</flag><border>6</border>\n"
    "        <object class=\"wxBoxSizer\"><orient>wxHORIZONTAL</orient>\n"
    "          <object class=\"sizeritem\"><flag>wxRIGHT|wxALIGN_CENTRE_VERTICAL</flag><border>6</border>\n"
    "            <object class=\"wxStaticText\" name=\"modeLabel\"><label>Transfer mode</label></object>"
    "</object>\n"
    "          <object class=\"sizeritem\">\n"
    "            <object class=\"wxChoice\" name=\"mode\"><content><item>fast</item><item>safe</item></content>"
    "</object></object>\n"
    "        </object></object>\n"
    "      <object class=\"sizeritem\"><flag>wxALL</flag><border>6</border>\n"
    "        <object class=\"wxBoxSizer\"><orient>wxHORIZONTAL</orient>\n"
    "          <object class=\"sizeritem\"><flag>wxRIGHT</flag><border>6</border>\n"
    "            <object class=\"wxButton\" name=\"apply\"><label>Apply</label></object>"
    "</object>\n"
    "          <object class=\"sizeritem\"><object class=\"wxButton\" name=\"close\"><label>Close</label></object>"
    "</object>\n"
    "        </object></object>\n"
    "    </object>\n"
    "  </object>\n";

// Runs once on load: three get requests whose answers go to showSetting with the control's name as
// context, so each answer lands in its control. The check box and the choice send "set <name>
// <value>" with "1"/"0" or the chosen item. Apply sends only the hub name, and every set answer
// goes to applied, which logs it.
const char* const kSettingsScript =
    "def showSetting(answer, context) {\n"
    "  if (context == \"hubname\") { TextCtrl(\"hubname\").SetValue(wxString(answer)); }\n"
    "  if (context == \"autoupdate\") { CheckBox(\"autoupdate\").SetValue(answer == \"1\"); }\n"
    "  if (context == \"mode\") { SetStringSelection(Choice(\"mode\"), wxString(answer)); }\n"
    "}\n"
    "def applied(answer) { Log(\"hub answered \" + answer); }\n"
    "def buttonClicked(name) {\n"
    "  if (name == \"apply\") {\n"
    "    RemoteExec(\"set hubname \" + StdString(TextCtrl(\"hubname\").GetValue()), \"applied\");\n"
    "  }\n"
    "  if (name == \"close\") { GetControl(\"mainDialog\").Close(true); }\n"
    "}\n"
    "def checkClicked(name, state) {\n"
    "  var v = \"0\";\n"
    "  if (state) { v = \"1\"; }\n"
    "  RemoteExec(\"set \" + name + \" \" + v, \"applied\");\n"
    "}\n"
    "def choiceSelected(name, item) { RemoteExec(\"set \" + name + \" \" + item, \"applied\"); }\n"
    "RemoteExec(\"get hubname\", \"showSetting\", \"hubname\");\n"
    "RemoteExec(\"get autoupdate\", \"showSetting\", \"autoupdate\");\n"
    "RemoteExec(\"get mode\", \"showSetting\", \"mode\");\n";

// Puts the script in a CDATA section, so it may hold quotes and angle brackets unescaped but must
// not contain "]]>".
std::string withScript(const std::string& script) {
    return std::string(kHead) + kDialog + "  <object class=\"script\" name=\"script\"><![CDATA[\n" + script +
           "]]></object>\n</resource>\n";
}

}  // namespace

// The settings map is built from the scenario's entries; a name given twice keeps its first value,
// as map range construction does.
HubAdmin::HubAdmin(const Scenario::Admin& admin)
    : password(admin.password), documentKind(admin.document), settings(admin.settings.begin(), admin.settings.end()) {}

// Example: "héllo" is 6 UTF-8 bytes and 5 UTF-16 units, so the key is max(8, 5) = 8 bytes: the 6
// bytes and two zeros. "ééééé" is 10 bytes but 5 units, so the key is again 8 bytes and the
// password's last two bytes are cut off.
std::vector<uint8_t> HubAdmin::passwordKey(const std::string& pw) {
    std::vector<uint8_t> key(std::max<size_t>(8, utf16Units(pw)), 0);
    std::memcpy(key.data(), pw.data(), std::min(key.size(), pw.size()));
    return key;
}

// Unlike passwordKey, this sizes by UTF-8 bytes and zeroes the last byte even when that byte holds
// password text. "secret" gives s,e,c,r,e,t,0,0, while a 14-byte password keeps 14 bytes and loses
// its last character from the key.
std::vector<uint8_t> HubAdmin::passwordChangeKey(const std::string& pw) {
    std::vector<uint8_t> key(std::max<size_t>(8, pw.size()), 0);
    std::memcpy(key.data(), pw.data(), pw.size());
    key.back() = 0;
    return key;
}

// Each call builds a fresh key schedule and starts at CFB position 0 from kIv, so every message is
// enciphered on its own and the output is exactly as long as the input. An empty input returns an
// empty result before any key is set.
std::vector<uint8_t> HubAdmin::cipher(const std::vector<uint8_t>& key, const uint8_t* data, size_t length,
                                      bool encrypt) {
    std::vector<uint8_t> out(length);
    if (length == 0) return out;
    BF_KEY schedule;
    BF_set_key(&schedule, static_cast<int>(key.size()), key.data());
    unsigned char iv[8];
    std::memcpy(iv, kIv, sizeof iv);
    int position = 0;
    BF_cfb64_encrypt(data, out.data(), static_cast<long>(length), &schedule, iv, &position,
                     encrypt ? BF_ENCRYPT : BF_DECRYPT);
    return out;
}

// Any kind not named here, including "settings" and an empty text, gives the settings dialog.
// "malformed" stops inside an open title element, so its XML never closes.
std::string HubAdmin::document(const std::string& kind) {
    if (kind == "malformed") return std::string(kHead) + "  <object class=\"wxDialog\" name=\"mainDialog\">\n<title>";
    if (kind == "nodialog")
        return std::string(kHead) + "  <object class=\"script\" name=\"script\">Log(\"x\");</object>\n</resource>\n";
    if (kind == "noscript") return std::string(kHead) + kDialog + "</resource>\n";
    if (kind == "throws") return withScript("Log(\"about to throw\");\nthrow(\"hub script failed on purpose\");\n");
    if (kind == "recursion") return withScript("def down(n) { return down(n + 1) + 1; }\ndown(0);\n");
    if (kind == "files")
        return withScript(
            "def buttonClicked(name) { Log(\"size \" + to_string(GetFileSize(\"/etc/hostname\"))); }\n"
            "AppendFile(\"/tmp/velm-hub-script-probe\", \"4142\");\n");
    if (kind == "password")
        return withScript(
            "def shown(answer) {\n"
            "  Log(\"hub answered \" + answer + \" under \" + GetAdminPassword());\n"
            "  GetControl(\"mainDialog\").Close(true);\n"
            "}\n"
            "SetAdminPassword(\"changed-admin-pw\");\n"
            "RemoteExec(\"get hubname\", \"shown\");\n");
    return withScript(kSettingsScript);
}

// Reading the password under the lock makes the document use whichever password is current,
// including one just set by passwordChange.
std::vector<uint8_t> HubAdmin::startData(const std::string& kind) {
    std::lock_guard<std::mutex> g(lock);
    const std::string text = document(kind.empty() ? documentKind : kind);
    return cipher(passwordKey(password), reinterpret_cast<const uint8_t*>(text.data()), text.size(), true);
}

// The request is first deciphered with the current password's key. It is then checked to hold its
// three lengths and exactly the texts they announce, before any text is read.
std::vector<uint8_t> HubAdmin::request(const uint8_t* data, size_t length, std::string* logText) {
    std::lock_guard<std::mutex> g(lock);
    const std::vector<uint8_t> plain = cipher(passwordKey(password), data, length, false);
    if (plain.size() < 12) {
        *logText = "text=administration request shorter than its lengths";
        return {};
    }
    // The lengths are widened to 64 bits so their sum cannot wrap. Three lengths of 0xFFFFFFFF add
    // up to about 12.9 billion, not a small number that could match the size.
    const uint64_t a = lengthAt(plain.data()), b = lengthAt(plain.data() + 4), c = lengthAt(plain.data() + 8);
    if (12 + a + b + c != plain.size()) {
        *logText = "text=administration request lengths do not match";
        return {};
    }
    const char* p = reinterpret_cast<const char*>(plain.data()) + 12;
    // Example: "get mode" with callback "showSetting" and context "mode" needs 12 + 8 + 11 + 4 =
    // 35 plaintext bytes.
    const std::string command(p, a), callback(p + a, b), context(p + a + b, c);
    *logText = "callback=" + callback + " context=" + context + " command=" + command;

    std::string answer;
    if (command.rfind("get ", 0) == 0) {
        // An unknown name leaves the answer empty, and that empty answer is still sent back.
        auto it = settings.find(command.substr(4));
        if (it != settings.end()) answer = it->second;
    } else if (command.rfind("set ", 0) == 0) {
        const std::string rest = command.substr(4);
        const auto blank = rest.find(' ');
        const std::string name = rest.substr(0, blank);
        // "set mode" with no value stores an empty value. "set mode safe fast" stores "safe fast",
        // since only the first blank splits the name from the value.
        settings[name] = blank == std::string::npos ? std::string() : rest.substr(blank + 1);
        answer = "ok " + name;
    } else {
        answer = "unknown command";
    }
    // The answer keeps the request's callback and context so the script can route it. It is
    // enciphered with the same password key as the request.
    const std::vector<uint8_t> reply = layout(answer, callback, context);
    return cipher(passwordKey(password), reply.data(), reply.size(), true);
}

std::string HubAdmin::passwordChange(const uint8_t* data, size_t length) {
    std::lock_guard<std::mutex> g(lock);
    // Deciphered with the change key of the password in force before the change. The text up to
    // the first zero byte becomes the new password, and any bytes after it are ignored.
    const std::vector<uint8_t> plain = cipher(passwordChangeKey(password), data, length, false);
    const auto zero = std::find(plain.begin(), plain.end(), 0);
    // Without a zero byte the password stays as it was, and only the log text reports the request.
    if (zero == plain.end()) return "text=password change without its closing zero byte";
    password.assign(plain.begin(), zero);
    return "password=" + password;
}

#pragma once
// Free helpers of the manager that belong to no class: translation of message
// keys, registry queries for the installed driver and product, host-and-port
// parsing, the Blowfish CFB64 helpers of the hub-administration protocol and a
// few small text helpers. None keeps state of its own except the current language.

#include <wx/string.h>

#include <cstdint>

namespace Globals {

// ---- translation -------------------------------------------------------------

// The built-in language table (the whole of "language.txt").
const wxString& languageTable();

// Set once during start, before any worker thread runs.
void setLanguage(const wxString& language);
wxString currentLanguage();

// The text of a message key in the current language. A key that the current
// section lacks is answered by the first later section that holds it, and by the
// key itself when none does; backslash-n pairs become line breaks.
wxString translate(const wxString& key);

// A copy of an XRC document with every key of the current language's section
// replaced by its text, in the order of the section's lines.
wxString translateXrc(const wxString& xrc);

// The same two operations on a given table and language (tests use small tables).
wxString translateIn(const wxString& table, const wxString& language, const wxString& key);
wxString translateXrcIn(const wxString& table, const wxString& language, const wxString& xrc);

// ---- registry ----------------------------------------------------------------

// The host-controller driver's version text, or "Unknown".
wxString getInstalledDriverVersion();

// The installed product's version text; each output stays "Unknown" when it is not
// found.
wxString getInstalledProductInfo(wxString& keyName, wxString& installDate, wxString& installSource);

// ---- texts -------------------------------------------------------------------

// "host", "host:port", "[v6]:port", "[v6]" or a bare IPv6 address; the port is the
// default when the text carries none. The host comes without brackets: it is
// resolved and compared with the hosts of connections as it is.
void parseHostPort(const wxString& text, wxString& host, int& port, int defaultPort);

// The host of a "[v6]" text without its brackets; any other text as it is. The
// brackets only mark where an IPv6 address ends in "host:port" texts; the address
// resolver takes the address bare.
wxString unbracketedHost(const wxString& host);

// Every non-empty line with its leading white space replaced by `blanks` blanks,
// each ending in a line feed.
wxString indentLines(const wxString& text, int blanks);

// The port number on the hub that a device address carries.
unsigned portOnHubFromAddress(uint32_t address);

// Kept for the callers that hand each new key, certificate or settings file to it;
// on this platform the files are created with the right owner and mode already.
int adjustFileOwnership(const wxString& path);

// The whole file decoded with byte-order-mark detection, as UTF-8 when valid and
// ISO-8859-1 otherwise; an empty text when the file cannot be read.
wxString readTextFile(const wxString& path);

// ---- Blowfish ----------------------------------------------------------------

// Blowfish in 64-bit cipher-feedback mode over `length` bytes, starting from the
// program's fixed initialisation vector each time. An empty key acts as a single
// zero byte; a negative length does nothing. `out` may equal `in`.
void blowfishEncrypt(const unsigned char* key, int keyLength, const unsigned char* in, unsigned char* out,
                     long length);
void blowfishDecrypt(const unsigned char* key, int keyLength, const unsigned char* in, unsigned char* out,
                     long length);

// The same with a given 8-byte initialisation vector.
void blowfishCfb64(const unsigned char* key, int keyLength, const unsigned char iv[8], const unsigned char* in,
                   unsigned char* out, long length, bool encrypt);

}  // namespace Globals

// Whether a request ("on" in any letter case or "1" means on, anything else off; an
// empty request always toggles) changes the current state ("1" means on).
bool isToggleNeeded(const wxString& current, const wxString& requested);

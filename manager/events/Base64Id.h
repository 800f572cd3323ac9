#pragma once
// Base64 of the hub state records' binary fields: 16-byte identifiers and IPv6
// addresses, 4-byte IPv4 addresses.

#include <wx/string.h>

#include <cstddef>
#include <cstdint>

// 24 characters of the standard alphabet, the last group filled with "=".
wxString encodeBase64Id(const uint8_t id[16]);

// Strict decoding (any character outside the alphabet, or a misplaced "=", fails)
// into a destination of destinationSize bytes. Returns the number of bytes
// written, or -1 when the text is not strict Base64 or does not fit.
int decodeBase64Id(const wxString& text, uint8_t* destination, size_t destinationSize);

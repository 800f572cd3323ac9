#pragma once
// The text conversion of the settings file: reading detects the encoding (a
// byte-order mark names it; without one UTF-8, falling back to ISO-8859-1 for text
// that is not valid UTF-8); writing is always UTF-8 without a mark. The toolkit's
// automatic converter would keep writing in the fallback encoding it detected, so
// a file that was once ISO-8859-1 could never store other characters again.

#include <wx/convauto.h>
#include <wx/strconv.h>

#include "manager/events/Utf8Text.h"

class SettingsFileConv : public wxMBConv {
public:
    SettingsFileConv() : reader(wxFONTENCODING_ISO8859_1) {}
    SettingsFileConv(const SettingsFileConv&) : wxMBConv(), reader(wxFONTENCODING_ISO8859_1) {}

    size_t ToWChar(wchar_t* dst, size_t dstLen, const char* src, size_t srcLen = wxNO_LEN) const override {
        const size_t n = reader.ToWChar(dst, dstLen, src, srcLen);
        // The toolkit's UTF-8 reading lets through sequences above U+10FFFF, which
        // it cannot write again: they read as U+FFFD, as in any other outside text.
        if (dst && n != wxCONV_FAILED)
            for (size_t i = 0; i < n && i < dstLen; ++i)
                if (!Utf8Text::isScalarValue(static_cast<unsigned long>(dst[i]))) dst[i] = Utf8Text::kReplacement;
        return n;
    }
    size_t FromWChar(char* dst, size_t dstLen, const wchar_t* src, size_t srcLen = wxNO_LEN) const override {
        return wxConvUTF8.FromWChar(dst, dstLen, src, srcLen);
    }
    size_t GetMaxCharLen() const override { return 4; }
    wxMBConv* Clone() const override { return new SettingsFileConv; }

private:
    mutable wxConvAuto reader;  // remembers the encoding it detected in the file
};

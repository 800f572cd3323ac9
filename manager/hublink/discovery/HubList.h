#pragma once
// The text form shared by the manual and the hidden hub lists ("/Settings/ManualHubs",
// "/Settings/HiddenHubs"): entries "host:port" separated by ",", the port after the
// last colon. An IPv6 address is written in brackets ("[fd00::1]:18574"): bare,
// "fd00::1:1" would not say where the address ends. Bare ones of older lists are
// still read.

#include <wx/string.h>

#include <vector>

class HubList {
public:
    // The entry of a host and port: an IPv6 address (a host with a colon) in
    // brackets, brackets already around it kept once.
    static wxString entryText(const wxString& host, long port);
    // The same without brackets, as older lists hold an IPv6 address.
    static wxString bareEntryText(const wxString& host, long port);

    // Every piece between commas, empty ones included.
    static std::vector<wxString> split(const wxString& list);

    // Host and port of one entry, or false for an entry that names no hub: a
    // 22-character hub identifier (neither ":" nor "."), no colon, or a port text
    // that is not a whole decimal number within 32 bits (leading blanks and a sign
    // are allowed). Neither part is trimmed; brackets around the host go.
    static bool parseEntry(const wxString& entry, wxString* host, long* port);

    // True when the list holds the entry as a whole (a comma added at both ends of
    // both texts).
    static bool containsEntry(const wxString& list, const wxString& entry);

    // The list with the entry appended.
    static wxString appendEntry(const wxString& list, const wxString& entry);

    // Removes every whole occurrence of the entry, scanning from the left; an
    // occurrence that overlaps one already removed stays. False when none was found.
    static bool removeEntry(const wxString& list, const wxString& entry, wxString* result);

    // Why a host and port may not go into a list, or empty when they may: a host
    // that is empty, or holds the list's separator or a control character (a line
    // break among them), would split or break the stored list, and a port outside
    // 1..65535 names no hub.
    static wxString whyNotStorable(const wxString& host, long port);

    // The host as one log line can show it: every control character as \xNN.
    static wxString printable(const wxString& host);
};

#pragma once
// The marks that keep a saved device password the hub refused from being sent
// again by itself.

#include <map>
#include <set>
#include <utility>
#include <wx/string.h>

// Saved passwords that went to the hub, and those it refused. A refused one is not
// sent again by itself: the hub would refuse it again and again, and an
// automatically used device would never stop asking. The stored pair stays (the
// user may forget it). Keyed by the device's key text "<hub>.<address>", which
// names the same device on every connection to its hub. Event-loop thread only.
struct SavedPasswordMarks {
    std::map<wxString, wxString> sent;              // key text -> password sent, awaiting the answer
    std::set<std::pair<wxString, wxString>> refused;  // (key text, password)

    enum class Answer { Accepted, Refused, Other };

    // Only a refusal marks the password sent: an error the hub may not repeat says
    // nothing about the password, and the next answer for the device is then one
    // to a request without a password.
    void answered(const wxString& key, Answer answer) {
        const auto it = sent.find(key);
        if (answer == Answer::Accepted) {
            for (auto r = refused.begin(); r != refused.end();)
                r = r->first == key ? refused.erase(r) : std::next(r);
        } else if (answer == Answer::Refused && it != sent.end()) {
            refused.emplace(key, it->second);
        }
        if (it != sent.end()) sent.erase(it);
    }
    bool isRefused(const wxString& key, const wxString& password) const {
        return refused.count({key, password}) != 0;
    }
};

// Saved device passwords: held back until the hub accepts them, then stored in
// "/General/PresavedPasswords" and sent when a hub asks for them again.
//
// The stored pairs are keyed "<qualified hub name>.<address>" and escaped so that
// a comma in a name or a password cannot break the list (PresavedPasswords); the
// settings file that holds them is private to the user. A device whose connection
// has no entry in the table, or whose hub has no qualified name, has no saved
// password and cannot store or forget one.

#include <algorithm>
#include <wx/event.h>

#include "manager/application/LocalApplication.h"
#include "manager/core/PresavedPasswords.h"
#include "manager/events/AddressConnIdStringPayload.h"
#include "manager/events/AppEvents.h"

namespace {

const char* const kPasswordsKey = "/General/PresavedPasswords";

}  // namespace

void LocalApplication::handleSaveDevicePassword(wxThreadEvent& event) {
    const std::optional<AddressConnIdStringPayload> p = appevents::payload<AddressConnIdStringPayload>(event);
    if (!p) return;
    if (!p->string.empty())
        queuePasswordSave(p->address, p->connectionId, p->string);
    else if (p->address != 0 || p->connectionId != 0)
        forgetPresavedPassword(p->address, p->connectionId);
    else
        forgetAllPresavedPasswords();
}

void LocalApplication::queuePasswordSave(uint32_t address, int connectionId, const wxString& password) {
    for (const auto& entry : pendingPasswordSaves) {
        if (entry && entry->address == address && entry->connectionId == connectionId) {
            entry->string = password;
            return;
        }
    }
    pendingPasswordSaves.push_back(
        std::make_shared<AddressConnIdStringPayload>(address, static_cast<uint16_t>(connectionId), password));
}

wxString LocalApplication::getPresavedPassword(uint32_t address, int connectionId) {
    wxString list;
    if (!configReadString(kPasswordsKey, &list)) return wxString();
    wxString hub;
    {
        NestableLock guard(hubTableLock);
        hub = qualifiedHubOf(connectionId);
    }
    if (hub.empty()) return wxString();
    return PresavedPasswords::find(list, PresavedPasswords::keyText(hub, address));
}

void LocalApplication::storePresavedPassword(uint32_t address, const wxString& password,
                                             const wxString& qualifiedHub) {
    if (qualifiedHub.empty()) return;
    const wxString key = PresavedPasswords::keyText(qualifiedHub, address);
    NestableLock guard(settingsLock());
    const wxString list = configReadString(kPasswordsKey, "");
    if (PresavedPasswords::contains(list, key, password)) return;
    configWriteString(kPasswordsKey, PresavedPasswords::append(list, key, password));
}

void LocalApplication::forgetPresavedPassword(uint32_t address, int connectionId) {
    const auto pending = std::find_if(pendingPasswordSaves.begin(), pendingPasswordSaves.end(), [&](const auto& e) {
        return e && e->address == address && e->connectionId == connectionId;
    });
    if (pending != pendingPasswordSaves.end()) pendingPasswordSaves.erase(pending);
    NestableLock guard(hubTableLock);
    const wxString hub = qualifiedHubOf(connectionId);
    if (hub.empty()) return;
    const wxString list = configReadString(kPasswordsKey, "");
    const wxString rest = PresavedPasswords::remove(list, PresavedPasswords::keyText(hub, address));
    if (rest != list) configWriteString(kPasswordsKey, rest);
}

void LocalApplication::forgetAllPresavedPasswords() {
    configWriteString(kPasswordsKey, wxString());
    pendingPasswordSaves.clear();
}

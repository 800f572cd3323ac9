#include "manager/hublink/ConnectionManager.h"

ConnectionManager::ConnectionManager(Application& application, std::unique_ptr<ClientDriver>& clientDriver)
    : application_(application), clientDriver_(clientDriver) {}

ConnectionManager::~ConnectionManager() = default;

wxString ConnectionManager::getConnectionIpAsString(int) { return wxString(); }

wxString ConnectionManager::getSslPeerInfoString(int) { return wxString(); }

bool ConnectionManager::hasDuplicateConnection(const wxString&, int) { return false; }

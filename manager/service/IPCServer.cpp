#include "manager/service/IPCServer.h"

IPCServer::IPCServer(Application& application, bool isService) : application_(application), isService_(isService) {}

IPCServer::~IPCServer() = default;

void IPCServer::stop() { stopFlag_.store(true); }

ListenFor* IPCServer::addListenFor(int, int, int) { return nullptr; }

bool IPCServer::parseDeviceAddress(const wxString&, unsigned*, int*) { return false; }

bool IPCServer::parseGroupAddress(const wxString&, int*, int*) { return false; }

#include "manager/service/IPCServer.h"

IPCServer::IPCServer(Application& application, bool isService) : application_(application), isService_(isService) {}

IPCServer::~IPCServer() = default;

void IPCServer::stop() { stopFlag_.store(true); }

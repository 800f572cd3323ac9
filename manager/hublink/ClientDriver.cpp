/*
 * The relay base's destructor, and its default queueToDriver, which frees each message.
 */
#include "manager/hublink/ClientDriver.h"

#include "manager/hublink/HubMessage.h"

ClientDriver::~ClientDriver() = default;

void ClientDriver::queueToDriver(HubMessage* message, int) { HubMessage::destroy(message); }

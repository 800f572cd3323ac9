/*
 * Allocates hub messages as one C heap block holding header and payload, so HubMessage::destroy
 * releases those from create and copyOf alike with free; create zero-fills through calloc, while
 * copyOf takes the bytes as given.
 */
#include "manager/hublink/transport/HubMessage.h"

#include <cstdlib>
#include <cstring>

HubMessage* HubMessage::create(uint8_t type, uint32_t payloadLength) {
    auto* msg = static_cast<HubMessage*>(std::calloc(1, size_t(payloadLength) + kHeaderSize));
    if (!msg) return nullptr;
    msg->type = type;
    msg->payloadLength = payloadLength;
    return msg;
}

HubMessage* HubMessage::copyOf(const uint8_t* bytes, uint32_t size) {
    if (size < kHeaderSize) return nullptr;
    auto* msg = static_cast<HubMessage*>(std::malloc(size));
    if (!msg) return nullptr;
    std::memcpy(msg, bytes, size);
    return msg;
}

void HubMessage::destroy(HubMessage* msg) { std::free(msg); }

#pragma once
// The stand-in hub's log: one line per event, "<kind> key=value ...", flushed at
// once so that a test reading the file sees every line written so far.
//
//   listening port=P port6=Q
//   connect session=N peer=ADDRESS tls=0|1
//   tls session=N version=TLSv1.3 client_cert=SUBJECT|none
//   rx session=N type= controlTimeout= requestId= reserved=HEX requestClass= address=
//      payloadLength= compressedSize= uncompressedSize= time_ms= payloadHash=FNV1A64
//      payload=HEX(first 1024 bytes)
//   tx session=N type= address= payloadLength= compressedSize= uncompressedSize= time_ms=
//   (time_ms: the system's monotonic clock in milliseconds)
//   usb session=N address=A kind=control|bulk|interrupt|iso|reset_port|abort_pipe|reset_pipe
//      ... (an answered transfer of a simulated device; see Scenario.h)
//   admin_request session=N callback=... context=... command=...  (deciphered)
//   admin_password session=N password=...   (the password the hub adopted)
//   error session=N text=...
//   misbehave session=N kind=...
//   control command=...
//   disconnect session=N reason=...

#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>

#include "manager/hublink/transport/FrameCodec.h"

struct HubMessage;

class MessageLog {
public:
    explicit MessageLog(const std::string& path);
    ~MessageLog();
    MessageLog(const MessageLog&) = delete;
    MessageLog& operator=(const MessageLog&) = delete;

    bool isOk() const { return file_ != nullptr; }
    void line(const std::string& text);
    void received(int session, const HubMessage& msg, FrameCodec::Header frame);
    void sent(int session, const HubMessage& msg, FrameCodec::Header frame);

    static std::string hex(const uint8_t* data, size_t size);

private:
    std::mutex lock_;
    FILE* file_;
};

#pragma once
// A small driver for the driver host's tests: a device named "\Device\testhc" with
// a symbolic link "\??\TESTHCn" (the first free n from 0), the velm device
// interface, and a default parallel queue that answers:
//   kEcho      "velmtest" followed by the input bytes (STATUS_BUFFER_TOO_SMALL with
//              the size needed when the output buffer is shorter)
//   kPark      parks the request in a manual queue until it is cancelled (each
//              cancel prints "[test] parked request cancelled")
//   kSettings  the Parameters values USB2Ports, USB3Ports and HCD as read at
//              device-add (three 32-bit little-endian numbers, 0xFFFFFFFF for one
//              that could not be read)
//   any other  STATUS_INVALID_DEVICE_REQUEST, with the error line
//              "Unsupported IoControlCode 0x%08x"
// A closed handle prints "[test] handle closed".

#include <cstdint>

#include "driver/host/DriverHost.h"

namespace testdriver {

constexpr uint32_t kEcho = 0x222004;
constexpr uint32_t kPark = 0x222008;
constexpr uint32_t kSettings = 0x22200C;
constexpr char kEchoPrefix[] = "velmtest";

drvhost::DriverBinding binding();

}  // namespace testdriver

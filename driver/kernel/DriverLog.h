#pragma once
// The driver's log convention: one debug-print line per call, led by the level,
// the logging function's name and the source line.
//   [velm3] INFO :EvtDeviceAdd(line 120) text
//   [velm3] ERROR:EvtDeviceAdd(line 131) 0xc0000001
// A line without text marks that a callback ran.

#include "driver/kernel/Kernel.h"

#define VELM_LOG_INFO(fmt, ...) DbgPrint("[velm3] INFO :%s(line %d) " fmt "\n", __func__, __LINE__ __VA_OPT__(, ) __VA_ARGS__)
#define VELM_LOG_WARN(fmt, ...) DbgPrint("[velm3] WARN :%s(line %d) " fmt "\n", __func__, __LINE__ __VA_OPT__(, ) __VA_ARGS__)
#define VELM_LOG_ERROR(fmt, ...) DbgPrint("[velm3] ERROR:%s(line %d) " fmt "\n", __func__, __LINE__ __VA_OPT__(, ) __VA_ARGS__)
// A failed framework call, with its status.
#define VELM_LOG_STATUS(status) DbgPrint("[velm3] ERROR:%s(line %d) 0x%08x\n", __func__, __LINE__, static_cast<unsigned>(status))

#pragma once
// Everything the driver's code includes: the framework calls and the kernel
// functions of our model.

#include <cstring>

#include "driver/kernel/Kernel.h"
#include "driver/kernel/NtTypes.h"
#include "driver/kernel/WdfDriver.h"
#include "driver/kernel/WdfIo.h"
#include "driver/kernel/WdfObject.h"
#include "driver/kernel/WdfSync.h"

#include "manager/hublink/ClientDriver.h"

ClientDriver::~ClientDriver() = default;

#pragma once
// The description of an errno value, for "error %lu (%s)" texts. Thread-safe.

#include <string>

std::string errorText(int err);

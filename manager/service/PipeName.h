#pragma once
// The process-wide record of the pipe name and the process exit code. main fills
// it before anything else runs; the command-tool flows write the exit code into
// it and main returns that value.

#include <cstdint>

struct PipeNameRecord {
    uint32_t reserved;
    char pipePath[128];
    uint32_t exitCode;
};

PipeNameRecord& pipeNameRecord();

// Zero-fills the record (so the exit code starts at 0) and writes the pipe's name.
// On this platform the name is only a label: the socket path follows PipePath.
void initPipeName();

// The process exit code kept in the record.
inline uint32_t& exitCode() { return pipeNameRecord().exitCode; }

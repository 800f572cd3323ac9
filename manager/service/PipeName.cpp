/*
 * Keeps one function-local record for the whole process and refills it on each call to
 * initPipeName.
 */
#include "manager/service/PipeName.h"

#include <cstring>

PipeNameRecord& pipeNameRecord() {
    static PipeNameRecord record{};
    return record;
}

void initPipeName() {
    PipeNameRecord& r = pipeNameRecord();
    std::memset(&r, 0, sizeof(r));
    static constexpr char kName[] = "\\\\.\\pipe\\velm";
    static_assert(sizeof(kName) <= sizeof(r.pipePath));
    // The copy includes the name's terminating zero, and the static_assert above makes sure it
    // fits in pipePath.
    std::memcpy(r.pipePath, kName, sizeof(kName));
}

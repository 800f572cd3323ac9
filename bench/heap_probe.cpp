// Loaded into a program with LD_PRELOAD by the memory benchmark: tells the heap in
// use of the process it is loaded into, from the outside, without stopping it.
// $VELM_HEAP_PROBE names a FIFO the benchmark made; for every byte written to it
// the probe writes one line "<bytes in use> <bytes of large blocks>" (glibc's
// mallinfo2: uordblks and hblkhd) to the FIFO of the same name with ".out".
//
// The probe runs on a thread of its own that touches nothing of the program. The
// variable is removed at once, so that programs the process starts (a client
// hook's shell) do not take the FIFOs too.

#include <fcntl.h>
#include <malloc.h>
#include <pthread.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

char g_request[4096];
char g_answer[4096 + 8];

void* serve(void*) {
    const int in = ::open(g_request, O_RDONLY | O_CLOEXEC);  // waits for the benchmark
    const int out = in < 0 ? -1 : ::open(g_answer, O_WRONLY | O_CLOEXEC);
    char byte = 0;
    while (out >= 0 && ::read(in, &byte, 1) == 1) {
        const struct mallinfo2 m = ::mallinfo2();
        char line[64];
        const int n = std::snprintf(line, sizeof line, "%zu %zu\n", m.uordblks, m.hblkhd);
        if (n <= 0 || ::write(out, line, static_cast<size_t>(n)) != n) break;
    }
    return nullptr;
}

__attribute__((constructor)) void startProbe() {
    const char* path = std::getenv("VELM_HEAP_PROBE");
    if (!path || std::strlen(path) >= sizeof g_request) return;
    std::strcpy(g_request, path);
    std::snprintf(g_answer, sizeof g_answer, "%s.out", path);
    ::unsetenv("VELM_HEAP_PROBE");
    pthread_t thread;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_create(&thread, &attr, &serve, nullptr);
    pthread_attr_destroy(&attr);
}

}  // namespace

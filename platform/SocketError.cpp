/*
 * Keeps the error code in a thread_local, so a code set on one thread is never seen by last() on
 * another. The predicates sort errno values into classes.
 */
#include "platform/SocketError.h"

#include <cerrno>

namespace {
thread_local int t_lastError = 0;
}

void SocketError::set(int code) { t_lastError = code; }
int SocketError::last() { return t_lastError; }

bool SocketError::isBadDescriptor(int code) { return code == EBADF || code == ENOTSOCK; }
bool SocketError::isResetByPeer(int code) { return code == ECONNRESET; }
bool SocketError::isWouldBlock(int code) { return code == EAGAIN || code == EWOULDBLOCK; }
bool SocketError::isNoBufferSpace(int code) { return code == ENOBUFS || code == ENOMEM; }

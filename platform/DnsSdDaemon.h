#pragma once
// The DNS-SD daemon of this machine. Its client library reports a daemon that it
// cannot reach (not running, or no system bus to reach it on) with its generic
// error code rather than the "service not running" one, so whoever must tell the
// two apart asks the daemon itself.

namespace platform {

// False when the DNS-SD daemon cannot be reached; true when it answers, and when
// the question itself fails in another way (nothing is then known of the daemon).
// Blocks for as long as the daemon takes to answer on the system bus.
bool dnsSdDaemonReachable();

}  // namespace platform

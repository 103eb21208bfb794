#pragma once
// The process's limit on open descriptors, raised once at start-up.

namespace tally::shell {

// Raises the soft RLIMIT_NOFILE to the hard limit. Silent: a limit that cannot be raised stays.
// SQLite keeps a closed connection's descriptors open while other connections of the process
// hold locks on the file, so bursts of connections need far more than the usual soft limit.
void raiseDescriptorLimit() noexcept;

}  // namespace tally::shell

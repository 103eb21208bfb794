#pragma once
// Stack traces with file and line, read from the program's own debug information.

#include <string>

namespace tally::shell {

// The calling thread's stack, from the caller outward, one "file:line (0xpc)" entry per frame
// followed by "\tfunction: source line" when the source file can be read. Frames of the failure
// machinery itself are left out. Safe on any thread.
std::string captureStack();

}  // namespace tally::shell

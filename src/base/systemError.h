#pragma once
// The operating system's reason for an errno value, as failure texts show it.

#include <string>

namespace tally::base {

// strerror_r's text with its first letter in lower case: "no such file or directory".
std::string systemReason(int number);

}  // namespace tally::base

#pragma once
// Checking a submitted password against the stored value, and making hashes to store.

#include <string>
#include <string_view>

namespace tally::handlers {

// True when `submitted` is the password of `stored`. A stored crypt(3) hash (yescrypt, gost-
// yescrypt, scrypt, bcrypt, SHA-crypt) is verified with crypt; any other stored value must be
// the same bytes. Both comparisons take a time that does not depend on where the bytes differ.
bool passwordMatches(std::string_view stored, std::string_view submitted);

// A fresh yescrypt hash of `password`, or the empty text when hashing fails.
std::string hashPassword(std::string_view password);

}  // namespace tally::handlers

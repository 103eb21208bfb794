#pragma once
// Checking a submitted password against the stored value, and making hashes to store.

#include <string>
#include <string_view>

namespace tally::handlers {

// True when `submitted` is the password of `stored`. A stored crypt(3) hash (yescrypt, gost-
// yescrypt, scrypt, bcrypt, SHA-crypt) is verified with crypt; any other stored value must be
// the same bytes. Both comparisons take a time that does not depend on where the bytes differ.
bool passwordMatches(std::string_view stored, std::string_view submitted);

// A hash of the kind hashPassword makes, of a password nobody knows. Checking a password
// against it when no account has the name makes the unknown name cost what a wrong password
// costs, so the answer time does not tell which names exist.
inline constexpr std::string_view kNoAccountHash =
    "$y$j9T$/ejsRxZ4ErHnLEM8EckT/0$Vl4NC5.uTLJ4twoVXroHaHb6czlHLHPwsvv42Slq613";

// A fresh yescrypt hash of `password`, or the empty text when hashing fails.
std::string hashPassword(std::string_view password);

}  // namespace tally::handlers

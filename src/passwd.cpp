// tally-passwd: reads one password from standard input and prints a yescrypt hash to store in
// users.password.

#include <iostream>
#include <string>

#include "handlers/passwords.h"

int main() {
  std::string password;
  if (!std::getline(std::cin, password)) {
    std::cerr << "tally-passwd: no password on standard input\n";
    return 2;
  }
  if (!password.empty() && password.back() == '\r') password.pop_back();
  const std::string hashed = tally::handlers::hashPassword(password);
  if (hashed.empty()) {
    std::cerr << "tally-passwd: hashing failed\n";
    return 1;
  }
  std::cout << hashed << '\n';
  return 0;
}

// tally-passwd: reads one password from standard input and prints a yescrypt hash to store in
// users.password. On a terminal it asks for the password and does not echo it.

#include <termios.h>
#include <unistd.h>

#include <iostream>
#include <optional>
#include <string>
#include <string_view>

#include "handlers/passwords.h"

namespace {

// Turns the terminal's echo off for its lifetime and puts the settings back afterwards.
class echoOff {
 public:
  explicit echoOff(int fd) : fd_(fd) {
    if (tcgetattr(fd_, &saved_) != 0) {
      fd_ = -1;
      return;
    }
    termios quiet = saved_;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    quiet.c_lflag |= ECHONL;  // the line end still shows, so the next output starts afresh
    if (tcsetattr(fd_, TCSAFLUSH, &quiet) != 0) fd_ = -1;
  }
  ~echoOff() {
    if (fd_ >= 0) tcsetattr(fd_, TCSAFLUSH, &saved_);
  }
  echoOff(const echoOff&) = delete;
  echoOff& operator=(const echoOff&) = delete;

 private:
  int fd_;
  termios saved_{};
};

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::string_view(argv[1]) == "--version") {
    std::cout << "tally-passwd " TALLY_VERSION "\n";
    return 0;
  }
  if (argc > 1) {
    std::cerr << "usage: tally-passwd [--version]\n"
                 "  reads one password from standard input, prints its hash for users.password\n";
    return 2;
  }
  std::string password;
  {
    std::optional<echoOff> quiet;
    if (isatty(STDIN_FILENO)) {
      // Echo goes off before the prompt shows: turning it off discards what was typed before,
      // which must not include a password typed after the prompt.
      quiet.emplace(STDIN_FILENO);
      std::cerr << "Password: " << std::flush;
    }
    if (!std::getline(std::cin, password)) {
      std::cerr << "tally-passwd: no password on standard input\n";
      return 2;
    }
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

/*
 * Turns raw HTTP response bytes into answer records and builds simple GET requests, so that tests
 * can compare statuses, fields and bodies. readAnswers eats its view from the front, one head and
 * then one body in each round. The body's extent is settled in a fixed order: none for HEAD and
 * certain statuses, then chunked, then Content-Length, then everything that is left.
 */
#pragma once
// Reads back what a server wrote: answers split by their framing, chunks joined.

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "shell/request.h"

namespace tally::shell::testing {

struct answer {
  int status = 0;
  std::string statusLine;
  std::vector<headerField> fields;  // in the order sent
  std::string body;                 // chunks joined
  bool chunked = false;

  // Compares names exactly, case included, and returns the first match or null. The pointer leads
  // into `fields`, so it must not outlive this answer.
  const std::string* field(std::string_view name) const {
    for (const headerField& f : fields)
      if (f.name == name) return &f.value;
    return nullptr;
  }
  // True just for the exact value "close"; "Close" or a longer list does not count.
  bool closes() const {
    const std::string* connection = field("Connection");
    return connection && *connection == "close";
  }
};

// Splits what a server wrote into its answers. `toHead`: the requests were HEAD requests.
// Fails the test on bytes that do not frame.
inline std::vector<answer> readAnswers(std::string_view wire, bool toHead = false) {
  std::vector<answer> answers;
  while (!wire.empty()) {
    const std::size_t headEnd = wire.find("\r\n\r\n");
    if (headEnd == std::string_view::npos) {
      ADD_FAILURE() << "unframed bytes: " << wire.substr(0, 200);
      break;
    }
    answer got;
    // Keeps the CRLF of the last header line, so that each line in the head ends in one and the
    // loop below can run until the view is empty.
    std::string_view head = wire.substr(0, headEnd + 2);
    wire.remove_prefix(headEnd + 4);
    std::size_t lineEnd = head.find("\r\n");
    got.statusLine = head.substr(0, lineEnd);
    // The code follows "HTTP/1.1 ", which is nine characters long.
    got.status = std::stoi(std::string(got.statusLine.substr(9, 3)));
    head.remove_prefix(lineEnd + 2);
    while (!head.empty()) {
      lineEnd = head.find("\r\n");
      const std::string_view line = head.substr(0, lineEnd);
      const std::size_t colon = line.find(": ");
      got.fields.push_back(
          {std::string(line.substr(0, colon)), std::string(line.substr(colon + 2))});
      head.remove_prefix(lineEnd + 2);
    }
    // Such an answer ends with its head even if it names a Content-Length; reading a body here
    // would swallow the next answer.
    const bool bodiless = toHead || got.status < 200 || got.status == 204 || got.status == 304;
    if (bodiless) {
    } else if (const std::string* coding = got.field("Transfer-Encoding")) {
      EXPECT_EQ(*coding, "chunked");
      got.chunked = true;
      for (;;) {
        const std::size_t sizeEnd = wire.find("\r\n");
        if (sizeEnd == std::string_view::npos) {
          ADD_FAILURE() << "chunked body without its end";
          return answers;
        }
        // Chunk sizes are hexadecimal: "1a" announces 26 bytes.
        const std::size_t size = std::stoul(std::string(wire.substr(0, sizeEnd)), nullptr, 16);
        wire.remove_prefix(sizeEnd + 2);
        if (size == 0) {
          // The empty line must follow the zero chunk directly, so trailer fields count as a
          // failure.
          EXPECT_TRUE(wire.starts_with("\r\n"));
          wire.remove_prefix(2);
          break;
        }
        got.body.append(wire.substr(0, size));
        EXPECT_EQ(wire.substr(size, 2), "\r\n");
        wire.remove_prefix(std::min(wire.size(), size + 2));
      }
    } else if (const std::string* length = got.field("Content-Length")) {
      const std::size_t size = std::stoul(*length);
      EXPECT_LE(size, wire.size());
      got.body = wire.substr(0, size);
      // With a body cut short, the limit keeps the view from moving past its end, and the outer
      // loop stops on the empty rest.
      wire.remove_prefix(std::min(size, wire.size()));
    } else {
      got.body = wire;  // delimited by the close
      wire = {};
    }
    answers.push_back(std::move(got));
  }
  return answers;
}

// A GET request with a Host field and `fields` (each ending in CRLF).
inline std::string get(std::string_view target, std::string_view version = "HTTP/1.1",
                       std::string_view fields = "") {
  return "GET " + std::string(target) + " " + std::string(version) + "\r\nHost: x\r\n" +
         std::string(fields) + "\r\n";
}

}  // namespace tally::shell::testing

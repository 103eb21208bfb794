// Arbitrary text as a server's or libpq's answer, through what tally reads out of it: the verdict
// on a failed connection, which keeps the setting's name and shows one line, and the check of a
// transaction id against a checkpoint's count, which holds for no id when the count is 0:0.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "store/serverCalls.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const tally::store::startUpCheck found =
      tally::store::classifyConnectionFailure(text, "TALLY_DATABASE_URL");
  if (found.found == tally::store::startUpCheck::verdict::ready) std::abort();
  if (found.text.rfind("TALLY_DATABASE_URL: ", 0) != 0) std::abort();
  if (found.text.find('\n') != std::string_view::npos) std::abort();
  const std::size_t split = text.find(' ');
  const std::string_view id = text.substr(0, split);
  const std::string_view next = split == std::string_view::npos ? "" : text.substr(split + 1);
  (void)tally::store::idSurvived(id, next);
  if (tally::store::idSurvived(id, "0:0")) std::abort();
  return 0;
}

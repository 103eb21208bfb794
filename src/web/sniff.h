#pragma once
// Content sniffing for files whose name gives no content type.

#include <cstddef>
#include <string>
#include <string_view>

namespace tally::web {

// How many leading bytes of a file the sniffer looks at; more are ignored.
inline constexpr std::size_t kSniffLength = 512;

// The content type that the WHATWG MIME Sniffing patterns give for a file beginning with
// `firstBytes`: HTML, XML, PDF, PostScript, text with a byte-order mark, images, audio and
// video, fonts, archives, then plain text or "application/octet-stream". Never empty.
std::string sniffContentType(std::string_view firstBytes);

}  // namespace tally::web

/*
 * Guesses a content type from the first bytes of a file by comparing them with fixed signatures.
 * sniffContentType runs the tests in a set order and returns at the first match, so the order of
 * tables and calls is part of the result. HTML and XML are looked for after leading white space,
 * the other signatures at fixed offsets from the first byte. If none fits, looksBinary chooses
 * between plain text and a generic binary type. The tables are constant and no state is kept.
 */
#include "web/sniff.h"

#include <cstdint>

#include "base/ascii.h"

namespace tally::web {
namespace {

using namespace std::string_view_literals;

bool isWhiteSpace(unsigned char b) {
  return b == '\t' || b == '\n' || b == '\x0c' || b == '\r' || b == ' ';
}
bool isTagEnd(unsigned char b) { return b == ' ' || b == '>'; }

// A pattern of letters in upper case matches either case; the tag must then end.
bool matchesHtml(std::string_view data, std::string_view tag) {
  // One byte more than the tag is needed for its end, so data that stops right after "<html" does
  // not match.
  if (data.size() < tag.size() + 1) return false;
  for (std::size_t i = 0; i < tag.size(); ++i) {
    // Only letters of the pattern fold the data; '<' and '!' are compared as they are.
    const char c = tag[i] >= 'A' && tag[i] <= 'Z' ? base::toUpper(data[i]) : data[i];
    if (c != tag[i]) return false;
  }
  // Keeps "<abbr>" from matching "<A": the byte after the tag is 'b', neither a space nor '>'.
  return isTagEnd(static_cast<unsigned char>(data[tag.size()]));
}

// Only the data is masked, so a pattern byte under a zero mask must itself be zero or it could
// never match. The mask must be at least as long as the pattern.
bool matchesMasked(std::string_view data, std::string_view pattern, std::string_view mask) {
  if (data.size() < pattern.size()) return false;
  for (std::size_t i = 0; i < pattern.size(); ++i)
    if ((static_cast<unsigned char>(data[i]) & static_cast<unsigned char>(mask[i])) !=
        static_cast<unsigned char>(pattern[i]))
      return false;
  return true;
}

bool isMp4(std::string_view data) {
  if (data.size() < 12) return false;
  const auto byte = [&](std::size_t i) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(data[i]));
  };
  // The box length is big-endian: bytes 00 00 00 18 give 24.
  const std::uint32_t boxSize = byte(0) << 24 | byte(1) << 16 | byte(2) << 8 | byte(3);
  // The whole box must lie within the data, which keeps the reads below in range. A length of 0
  // gets through but leaves the loop nothing to visit.
  if (data.size() < boxSize || boxSize % 4 != 0) return false;
  if (data.substr(4, 4) != "ftyp") return false;
  // Brands are four bytes each. For a box of 24 the loop tests offsets 8, 16 and 20, and three
  // letters suffice, so "mp41" and "mp42" both match.
  for (std::size_t at = 8; at < boxSize; at += 4) {
    if (at == 12) continue;  // the version of the major brand
    if (data.substr(at, 3) == "mp4") return true;
  }
  return false;
}

bool looksBinary(std::string_view data) {
  for (char c : data) {
    const auto b = static_cast<unsigned char>(c);
    // Tab, LF, FF, CR and ESC (0x1B) are let through as they occur in text. Bytes from 0x80 up are
    // too, so non-ASCII text is not called binary.
    if (b <= 0x08 || b == 0x0B || (b >= 0x0E && b <= 0x1A) || (b >= 0x1C && b <= 0x1F)) return true;
  }
  return false;
}

// A prefix holding zero bytes needs the sv suffix in the tables; a plain literal would be cut at
// its first zero.
struct exactSignature {
  std::string_view prefix;
  std::string_view type;
};
// `pattern` and `mask` are matched byte by byte: FF in the mask compares a byte fully, 00 accepts
// whatever is there.
struct maskedSignature {
  std::string_view pattern;
  std::string_view mask;
  std::string_view type;
};

// Letters must be in upper case here; matchesHtml would match a lower-case one only exactly. The
// comment opener also needs a space or '>' after it.
constexpr std::string_view kHtmlTags[] = {"<!DOCTYPE HTML",
                                          "<HTML",
                                          "<HEAD",
                                          "<SCRIPT",
                                          "<IFRAME",
                                          "<H1",
                                          "<DIV",
                                          "<FONT",
                                          "<TABLE",
                                          "<A",
                                          "<STYLE",
                                          "<TITLE",
                                          "<B",
                                          "<BODY",
                                          "<BR",
                                          "<P",
                                          "<!--"};

// In the order of the standard's pattern tables; the first match wins.
constexpr exactSignature kDocuments[] = {{"%PDF-", "application/pdf"},
                                         {"%!PS-Adobe-", "application/postscript"}};
// The masked zero bytes accept anything but must exist, so a file of only a byte-order mark is too
// short to match.
constexpr maskedSignature kByteOrderMarks[] = {
    {"\xFE\xFF\x00\x00"sv, "\xFF\xFF\x00\x00"sv, "text/plain; charset=utf-16be"},
    {"\xFF\xFE\x00\x00"sv, "\xFF\xFF\x00\x00"sv, "text/plain; charset=utf-16le"},
    {"\xEF\xBB\xBF\x00"sv, "\xFF\xFF\xFF\x00"sv, "text/plain; charset=utf-8"},
};
constexpr exactSignature kImages[] = {
    {"\x00\x00\x01\x00"sv, "image/x-icon"},
    {"\x00\x00\x02\x00"sv, "image/x-icon"},
    {"BM", "image/bmp"},
    {"GIF87a", "image/gif"},
    {"GIF89a", "image/gif"},
};
// The four masked bytes are the RIFF chunk size, which differs from file to file. The entry stands
// apart because it needs a mask while the image signatures tested before and after it are exact.
constexpr maskedSignature kWebp = {"RIFF\x00\x00\x00\x00WEBPVP"sv,
                                   "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF"sv,
                                   "image/webp"};
constexpr exactSignature kImagesAfterWebp[] = {{"\x89PNG\x0D\x0A\x1A\x0A", "image/png"},
                                               {"\xFF\xD8\xFF", "image/jpeg"}};
// Some literals are split because a hex escape takes in every hex digit that follows: "\x00AIFF"
// would read the 'A' as part of the escape. The RIFF entries differ only in the form name at
// offset 8.
constexpr maskedSignature kAudioVideo[] = {
    {".snd", "\xFF\xFF\xFF\xFF", "audio/basic"},
    {"FORM\x00\x00\x00\x00"
     "AIFF"sv,
     "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "audio/aiff"},
    {"ID3", "\xFF\xFF\xFF", "audio/mpeg"},
    {"OggS\x00"sv, "\xFF\xFF\xFF\xFF\xFF", "application/ogg"},
    {"MThd\x00\x00\x00\x06"sv, "\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF", "audio/midi"},
    {"RIFF\x00\x00\x00\x00"
     "AVI "sv,
     "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "video/avi"},
    {"RIFF\x00\x00\x00\x00"
     "WAVE"sv,
     "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "audio/wave"},
};
constexpr exactSignature kWebm = {"\x1A\x45\xDF\xA3", "video/webm"};
// Formats packed as zip archives, such as office documents, begin with the same "PK" bytes and are
// reported as application/zip.
constexpr exactSignature kFontsAndArchives[] = {
    {"\x00\x01\x00\x00"sv, "font/ttf"},
    {"OTTO", "font/otf"},
    {"ttcf", "font/collection"},
    {"wOFF", "font/woff"},
    {"wOF2", "font/woff2"},
    {"\x1F\x8B\x08", "application/x-gzip"},
    {"PK\x03\x04", "application/zip"},
    // RAR 1.5 to 4.0 and RAR 5, as the format's authors define the signatures.
    {"Rar!\x1A\x07\x00"sv, "application/x-rar-compressed"},
    {"Rar!\x1A\x07\x01\x00"sv, "application/x-rar-compressed"},
    {"\x00\x61\x73\x6D"sv, "application/wasm"},
};

}  // namespace

std::string sniffContentType(std::string_view firstBytes) {
  // Cutting first makes every later size test work on at most 512 bytes; an MP4 box longer than
  // that is not recognised.
  const std::string_view data = firstBytes.substr(0, kSniffLength);
  std::size_t firstNonSpace = 0;
  while (firstNonSpace < data.size() &&
         isWhiteSpace(static_cast<unsigned char>(data[firstNonSpace])))
    ++firstNonSpace;
  const std::string_view trimmed = data.substr(firstNonSpace);

  for (std::string_view tag : kHtmlTags)
    if (matchesHtml(trimmed, tag)) return "text/html; charset=utf-8";
  // Unlike the HTML tags, this is matched in lower case only and needs no ending byte.
  if (trimmed.starts_with("<?xml")) return "text/xml; charset=utf-8";
  // Signatures are tested on `data`, not `trimmed`: a blank before "%PDF-" means the file is not
  // taken for a PDF.
  const auto exact = [&](const exactSignature& s) { return data.starts_with(s.prefix); };
  const auto masked = [&](const maskedSignature& s) {
    return matchesMasked(data, s.pattern, s.mask);
  };
  for (const exactSignature& s : kDocuments)
    if (exact(s)) return std::string(s.type);
  for (const maskedSignature& s : kByteOrderMarks)
    if (masked(s)) return std::string(s.type);
  for (const exactSignature& s : kImages)
    if (exact(s)) return std::string(s.type);
  if (masked(kWebp)) return std::string(kWebp.type);
  for (const exactSignature& s : kImagesAfterWebp)
    if (exact(s)) return std::string(s.type);
  for (const maskedSignature& s : kAudioVideo)
    if (masked(s)) return std::string(s.type);
  if (isMp4(data)) return "video/mp4";
  if (exact(kWebm)) return std::string(kWebm.type);
  // An embedded OpenType font: 34 bytes of anything, then "LP".
  if (data.size() >= 36 && data.substr(34, 2) == "LP") return "application/vnd.ms-fontobject";
  for (const exactSignature& s : kFontsAndArchives)
    if (exact(s)) return std::string(s.type);
  // Empty input matches no signature and holds no binary byte, so it is reported as plain text.
  if (!looksBinary(trimmed)) return "text/plain; charset=utf-8";
  return "application/octet-stream";
}

}  // namespace tally::web

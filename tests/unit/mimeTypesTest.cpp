/*
 * Checks the two ways a content type is found: from a file extension through a table, and from the
 * leading bytes of the content. A table takes two lists of host files, weighted glob files and
 * plain type files, and reads the second list when nothing in the first is readable. The fixture
 * writes such files into a directory of its own, so those results do not depend on the machine.
 * The process-wide table and the byte sniffer are called directly, without the fixture.
 */
#include "web/mimeTypes.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "web/sniff.h"

namespace tally::web {
namespace {

namespace fs = std::filesystem;

class hostFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the generated name over the six X characters, so this has to be a writable
    // array and not a pointer to a literal.
    char pattern[] = "/tmp/tally-mime-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { fs::remove_all(dir_); }
  // The unnamed stream is destroyed at the end of its statement, which flushes and closes the file
  // before the path is handed to a table. Writing the same name twice in one test replaces the
  // first content.
  std::string file(const std::string& name, std::string_view content) {
    const std::string path = (dir_ / name).string();
    std::ofstream(path) << content;
    return path;
  }
  // No test creates this name, so the path stands for a host file that cannot be opened.
  std::string missing() const { return (dir_ / "missing").string(); }

  fs::path dir_;
};

TEST(mimeTypes, builtInTableWithoutHostFiles) {
  // With both lists empty, only the built-in entries can answer.
  const mimeTypeTable table({}, {});
  struct testCase {
    std::string_view extension;
    std::string_view type;
  };
  // ".Svg" has no entry of its own and is found as ".svg". A lookup without the leading dot, or
  // for an extension the table lacks, yields an empty type and not an error.
  const testCase cases[] = {
      {".avif", "image/avif"},
      {".css", "text/css; charset=utf-8"},
      {".gif", "image/gif"},
      {".htm", "text/html; charset=utf-8"},
      {".html", "text/html; charset=utf-8"},
      {".jpeg", "image/jpeg"},
      {".jpg", "image/jpeg"},
      {".js", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".pdf", "application/pdf"},
      {".png", "image/png"},
      {".svg", "image/svg+xml"},
      {".wasm", "application/wasm"},
      {".webp", "image/webp"},
      {".xml", "text/xml; charset=utf-8"},
      {".JS", "text/javascript; charset=utf-8"},  // exact, then lower case
      {".Svg", "image/svg+xml"},
      {"js", ""},
      {".txt", ""},
      {"", ""},
  };
  for (const testCase& c : cases) {
    SCOPED_TRACE(c.extension);
    EXPECT_EQ(table.lookup(c.extension), c.type);
  }
}

TEST_F(hostFiles, theFirstReadableGlobsFileAddsOnlyMissingExtensions) {
  // Each line is weight:type:pattern. Patterns of the form *.ext add an extension; "*.[ch]" does
  // not, not even under its literal text ".[ch]".
  const std::string globs = file("globs2",
                                 "# comment line\n"
                                 "50:text/plain:*.txt\n"
                                 "40:text/x-later:*.txt\n"  // lower weight, comes later: ignored
                                 "50:application/xhtml+xml:*.html\n"
                                 "50:text/x-csrc:*.[ch]\n"
                                 "50:image/x-upper:*.Qz\n"
                                 "50:application/x-named:README\n"
                                 "50:text/plain; charset=latin1:*.lat\n"
                                 "50:text/x-iMelody:*.ime\n"
                                 "50:text/plain; format=flowed:*.flow\n"
                                 "broken line\n");
  const std::string unused = file("globs2-second", "50:text/x-second:*.second\n");
  const std::string types = file("mime.types", "application/x-never never\n");
  // The unreadable first path is skipped and the next file is used. After that neither the second
  // globs file nor the type file contributes, which the lookups of ".second" and ".never" show.
  const mimeTypeTable table({missing(), globs, unused}, {types});
  EXPECT_EQ(table.lookup(".txt"), "text/plain; charset=utf-8");
  // The built-in type wins over the xhtml line of the globs file.
  EXPECT_EQ(table.lookup(".html"), "text/html; charset=utf-8");
  EXPECT_EQ(table.lookup(".[ch]"), "");
  EXPECT_EQ(table.lookup(".Qz"), "image/x-upper");
  // The file spells the extension "Qz", yet the lower-case spelling finds it too. Lower-casing the
  // query alone could not do that, so the entry has to be reachable under both spellings.
  EXPECT_EQ(table.lookup(".qz"), "image/x-upper");
  // A type that already names a character set gets no second one. "format=flowed" below is a
  // different parameter, so there the character set is appended after it.
  EXPECT_EQ(table.lookup(".lat"), "text/plain; charset=latin1");
  // A text type keeps its letters and parameters; only the character set is added.
  EXPECT_EQ(table.lookup(".ime"), "text/x-iMelody; charset=utf-8");
  EXPECT_EQ(table.lookup(".flow"), "text/plain; format=flowed; charset=utf-8");
  EXPECT_EQ(table.lookup(".second"), "");
  EXPECT_EQ(table.lookup(".never"), "");
}

TEST_F(hostFiles, typeFilesAreReadInOrderWhenNoGlobsFileIsReadable) {
  // The first word is the type and the others are its extensions. A "#" ends the line even after
  // extensions, so "not:" and "comment" are not taken as such. A type without extensions, like
  // image/lonely, adds nothing.
  const std::string first = file("first.types",
                                 "# type  extensions\n"
                                 "application/x-script  js sh  # not: comment\n"
                                 "text/x-notes notes\n"
                                 "text/vnd.DMClientScript dms\n"
                                 "image/lonely\n");
  const std::string second = file("second.types", "application/x-shell sh\n");
  // Unlike globs files, the readable type files are all used, and a missing one in between does
  // not stop the reading. Later entries replace earlier ones: "sh" is first x-script, then
  // x-shell.
  const mimeTypeTable table({missing()}, {first, missing(), second});
  EXPECT_EQ(table.lookup(".js"), "application/x-script");  // replaces the built-in entry
  EXPECT_EQ(table.lookup(".sh"), "application/x-shell");
  EXPECT_EQ(table.lookup(".notes"), "text/x-notes; charset=utf-8");
  EXPECT_EQ(table.lookup(".dms"), "text/vnd.DMClientScript; charset=utf-8");
  EXPECT_EQ(table.lookup(".not:"), "");
  EXPECT_EQ(table.lookup(".comment"), "");
  EXPECT_EQ(table.lookup(".css"), "text/css; charset=utf-8");
}

// The first use builds the table; threads that arrive together must all see it built.
TEST(mimeTypes, theProcessTableIsBuiltOnceAndKeepsTheBuiltInTypes) {
  // The vector has its full size before a thread starts, so the references captured below stay
  // valid and each thread writes to a string of its own.
  std::vector<std::string> seen(4);
  std::vector<std::thread> threads;
  for (std::string& type : seen)
    threads.emplace_back([&type] { type = contentTypeForExtension(".js"); });
  // Joining comes before the strings are read, otherwise the comparison would race with the
  // writes.
  for (std::thread& thread : threads) thread.join();
  for (const std::string& type : seen) EXPECT_EQ(type, "text/javascript; charset=utf-8");
  EXPECT_EQ(contentTypeForExtension(".HTML"), "text/html; charset=utf-8");
  EXPECT_EQ(contentTypeForExtension(".no-such-extension"), "");
}

TEST(sniff, recognisesTheStandardSignatures) {
  using namespace std::string_literals;
  struct testCase {
    std::string bytes;
    std::string_view type;
  };
  // Values with a NUL inside carry the s suffix, because a plain literal would end at the first
  // NUL. The mp4 value is split after \x18, since the "f" of "ftyp" would otherwise be read as
  // another hex digit; 0x18 is 24, the length of the whole value.
  const testCase cases[] = {
      {"", "text/plain; charset=utf-8"},
      {"plain words\r\n\tand more", "text/plain; charset=utf-8"},
      {" \n<!DOCTYPE html><html>", "text/html; charset=utf-8"},
      {"<HtMl>", "text/html; charset=utf-8"},
      {"<p>x", "text/html; charset=utf-8"},
      {"<!-- c -->", "text/html; charset=utf-8"},
      {"<br/>", "text/plain; charset=utf-8"},  // a tag must end in a blank or ">"
      {"<html", "text/plain; charset=utf-8"},
      {"  <?xml version=\"1.0\"?>", "text/xml; charset=utf-8"},
      {"%PDF-1.7", "application/pdf"},
      {"%!PS-Adobe-3.0", "application/postscript"},
      {"\xFE\xFFxx", "text/plain; charset=utf-16be"},
      {"\xFF\xFExx", "text/plain; charset=utf-16le"},
      {"\xEF\xBB\xBFx", "text/plain; charset=utf-8"},
      {"GIF89a...", "image/gif"},
      {"\x89PNG\r\n\x1a\n\0\0"s, "image/png"},
      {"\xFF\xD8\xFF\xE0", "image/jpeg"},
      {"BM....", "image/bmp"},
      {"RIFF\x10\0\0\0WEBPVP8 "s, "image/webp"},
      {"\0\0\1\0\1\0"s, "image/x-icon"},
      {"RIFF\x10\0\0\0WAVEfmt "s, "audio/wave"},
      {"RIFF\x10\0\0\0AVI LIST"s, "video/avi"},
      {"OggS\0\2"s, "application/ogg"},
      {"MThd\0\0\0\6\0\1"s, "audio/midi"},
      {"ID3\3\0"s, "audio/mpeg"},
      {"\0\0\0\x18"
       "ftypmp42\0\0\0\0mp42isom"s,
       "video/mp4"},
      {"\x1A\x45\xDF\xA3\x01", "video/webm"},
      {"wOF2....", "font/woff2"},
      {"\0\1\0\0\0"s, "font/ttf"},
      {"\x1F\x8B\x08\0"s, "application/x-gzip"},
      {"PK\3\4"s, "application/zip"},
      {"Rar!\x1A\x07\x01\0"s, "application/x-rar-compressed"},
      {"\0\x61sm\1\0\0\0"s, "application/wasm"},
      {"text\x01", "application/octet-stream"},
      {std::string(600, 'a') + "\x01", "text/plain; charset=utf-8"},  // past the first 512
  };
  for (const testCase& c : cases) {
    // Printed in escaped form because many values hold NULs or control bytes, and cut to 24 bytes
    // to keep the 601-byte case short.
    SCOPED_TRACE(testing::PrintToString(c.bytes.substr(0, 24)));
    EXPECT_EQ(sniffContentType(c.bytes), c.type);
  }
}

}  // namespace
}  // namespace tally::web

#include "web/staticFiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <random>
#include <vector>

#include "base/ascii.h"
#include "base/fileDescriptor.h"
#include "base/systemError.h"
#include "shell/failure.h"
#include "shell/httpDate.h"
#include "shell/httpText.h"
#include "shell/request.h"
#include "web/byteRanges.h"
#include "web/mimeTypes.h"
#include "web/preconditions.h"
#include "web/sniff.h"

namespace tally::web {
namespace {

constexpr std::string_view kRoot = "./frontend";
constexpr std::string_view kPrefix = "/frontend";
constexpr std::string_view kIndexPage = "/index.html";
// The most that one read and one write carry, so memory per request stays fixed however large the
// file is.
constexpr std::size_t kChunkSize = 64 * 1024;
// Non-blocking, so that a named pipe in the directory cannot hold a request thread in open();
// for regular files and directories the flag changes nothing.
constexpr int kOpenFlags = O_RDONLY | O_CLOEXEC | O_NONBLOCK;

// ---------------------------------------------------------------------------------------------
// Answers

void setLastModified(shell::requestContext& request, const fileTime& modified) {
  if (!isZeroTime(modified))
    request.setHeader("Last-Modified", shell::formatHttpDate(modified.seconds));
}

// `failed` is sticky: once a write has failed, later calls with the same flag do nothing. Callers
// can therefore write several pieces in a row, and just the first failure is recorded.
void writeOrRecord(shell::requestContext& request, std::string_view bytes, bool* failed) {
  if (*failed) return;
  if (base::outcome written = request.write(bytes); !written.ok()) {
    request.recordFailure(written.text());
    *failed = true;
  }
}

// The headers may already describe the file when an error turns up, so its length is dropped and
// its type replaced. All of this comes before the write, which commits the status.
void answerText(shell::requestContext& request, int status, std::string_view message) {
  request.removeHeader("Content-Length");
  request.setHeader("Content-Type", "text/plain; charset=utf-8");
  request.setHeader("X-Content-Type-Options", "nosniff");
  request.setStatus(status);
  bool failed = false;
  writeOrRecord(request, std::string(message) + "\n", &failed);
}

void answerOpenError(shell::requestContext& request, int error) {
  // A path through a file (ENOTDIR) names nothing that exists.
  if (error == ENOENT || error == ENOTDIR) return answerText(request, 404, "404 page not found");
  if (error == EACCES || error == EPERM) return answerText(request, 403, "403 Forbidden");
  // Also reached with the EINVAL that openWithInfo reports for a name mapStaticPath refused.
  answerText(request, 500, "500 Internal Server Error");
}

// A full descriptor table or a lack of memory says nothing about the file: the request fails
// abruptly (a report, and 500) rather than reading as a file that is not there.
void failOnLackOfResources(int error, const std::string& name) {
  if (error == EMFILE || error == ENFILE || error == ENOMEM)
    shell::failAbruptly("open " + name + ": " + base::systemReason(error));
}

// Relative, so that it stays right behind any prefix the service is mounted under.
void redirectLocally(shell::requestContext& request, std::string location) {
  // The query survives the redirect: "/frontend/docs?x=1" is sent to "docs/?x=1".
  if (!request.rawQuery.empty()) location += "?" + request.rawQuery;
  request.setHeader("Location", std::move(location));
  answerStatusOnly(request, 301);
}

// The last element of a slash-separated path, trailing slashes ignored.
std::string_view lastElement(std::string_view path) {
  // Examples: "" gives ".", "///" gives "/", and "/a/b/" gives "b". The result is a view into
  // `path`, so it must not outlive the string behind it.
  if (path.empty()) return ".";
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path == "/") return path;
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// The dot is part of the result: "a.tar.gz" gives ".gz". A name without a dot gives an empty view.
std::string_view extensionOf(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  return dot == std::string_view::npos ? std::string_view() : name.substr(dot);
}

// ---- sending ----

std::string contentRange(const byteRange& range, std::int64_t size) {
  // The header counts the last byte inclusively, hence the -1: start 0 and length 500 of a
  // 1234-byte file give "bytes 0-499/1234".
  return "bytes " + std::to_string(range.start) + "-" +
         std::to_string(range.start + range.length - 1) + "/" + std::to_string(size);
}

// Thirty draws, of which the low eight bits are used, give 60 hex digits. That length makes it
// improbable that the file's own bytes contain the delimiter. Draw it once per response: the
// length computation, the header and the parts must all use the same string.
std::string randomBoundary() {
  std::random_device source;
  std::string boundary;
  constexpr char kHex[] = "0123456789abcdef";
  for (int i = 0; i < 30; ++i) {
    const auto byte = static_cast<unsigned>(source()) & 0xFFu;
    boundary += kHex[byte >> 4];
    boundary += kHex[byte & 0xF];
  }
  return boundary;
}

// The header block of one part; the first part has no line end in front of its delimiter.
std::string partHeader(const std::string& boundary, bool first, const byteRange& range,
                       const std::string& type, std::int64_t size) {
  // serveContent calls this once to measure and once to send, so the result must depend on nothing
  // but the arguments; otherwise Content-Length would disagree with the body.
  return (first ? "--" : "\r\n--") + boundary + "\r\nContent-Range: " + contentRange(range, size) +
         "\r\nContent-Type: " + type + "\r\n\r\n";
}
std::string closingDelimiter(const std::string& boundary) { return "\r\n--" + boundary + "--\r\n"; }

// Sends `length` bytes of the file from `offset` in chunks. Returns false once sending has
// stopped: a failed write, or a file that can no longer be read.
bool sendBytes(shell::requestContext& request, int fd, std::int64_t offset, std::int64_t length,
               std::vector<char>& buffer, bool* failed) {
  // An absolute seek, since an earlier part has left the descriptor's position somewhere else.
  if (::lseek(fd, offset, SEEK_SET) < 0) {
    request.recordFailure(std::string("seek: ") + std::strerror(errno));
    return false;
  }
  // A read may return less than was asked for, so the count goes down by what arrived. With full
  // reads, 150000 bytes go out as 65536, 65536 and 18928.
  while (length > 0) {
    const auto want = static_cast<std::size_t>(
        std::min<std::int64_t>(length, static_cast<std::int64_t>(buffer.size())));
    const ssize_t got = ::read(fd, buffer.data(), want);
    // A signal interrupted the read before it delivered anything; nothing is lost by asking again.
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      request.recordFailure(std::string("read: ") + std::strerror(errno));
      return false;
    }
    if (got == 0) return false;  // the file shrank since it was measured
    writeOrRecord(request, std::string_view(buffer.data(), static_cast<std::size_t>(got)), failed);
    if (*failed) return false;
    length -= got;
  }
  return true;
}

// The answer's content type: the one already set, else the extension's, else one sniffed from
// the file's first bytes; set on the answer. False once the request has been answered with an
// error.
bool chooseContentType(shell::requestContext& request, std::string_view name, int fd,
                       std::string* type) {
  if (const std::string* preset = request.responseHeader("Content-Type")) {
    *type = *preset;
    return true;
  }
  *type = contentTypeForExtension(extensionOf(name));
  if (type->empty()) {
    std::array<char, kSniffLength> head{};
    std::size_t filled = 0;
    while (filled < head.size()) {
      const ssize_t got = ::read(fd, head.data() + filled, head.size() - filled);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) break;
      filled += static_cast<std::size_t>(got);
    }
    *type = sniffContentType(std::string_view(head.data(), filled));
    if (::lseek(fd, 0, SEEK_SET) < 0) {
      answerText(request, 500, "seeker can't seek");
      return false;
    }
  }
  request.setHeader("Content-Type", *type);
  return true;
}

// The body after the head: `sendSize` bytes of the file, from the start or the one range; or
// each of several ranges as a part of a multipart body.
void sendContent(shell::requestContext& request, int fd, const std::vector<byteRange>& ranges,
                 const std::string& boundary, const std::string& type, std::int64_t size,
                 std::int64_t sendSize) {
  std::vector<char> buffer(kChunkSize);
  bool failed = false;
  if (ranges.size() <= 1) {
    const std::int64_t offset = ranges.empty() ? 0 : ranges[0].start;
    sendBytes(request, fd, offset, sendSize, buffer, &failed);
    return;
  }
  for (std::size_t i = 0; i < ranges.size(); ++i) {
    writeOrRecord(request, partHeader(boundary, i == 0, ranges[i], type, size), &failed);
    if (failed || !sendBytes(request, fd, ranges[i].start, ranges[i].length, buffer, &failed))
      return;
  }
  writeOrRecord(request, closingDelimiter(boundary), &failed);
}

void serveContent(shell::requestContext& request, std::string_view name, const struct stat& info,
                  int fd) {
  const fileTime modified{info.st_mtim.tv_sec, info.st_mtim.tv_nsec};
  setLastModified(request, modified);
  std::string rangeHeader;
  if (checkPreconditions(request, modified, &rangeHeader)) return;

  std::string type;
  if (!chooseContentType(request, name, fd, &type)) return;

  const std::int64_t size = info.st_size;
  if (size < 0) return answerText(request, 500, "negative content size computed");
  parsedRanges parsed = parseRange(rangeHeader, size);
  if (parsed.verdict == rangeVerdict::malformed) return answerText(request, 416, "invalid range");
  if (parsed.verdict == rangeVerdict::noOverlap && size != 0) {
    request.setHeader("Content-Range", "bytes */" + std::to_string(size));
    return answerText(request, 416, "invalid range: failed to overlap");
  }
  std::vector<byteRange>& ranges = parsed.ranges;
  std::int64_t requested = 0;
  for (const byteRange& range : ranges) {
    if (range.length > size - requested) {
      ranges.clear();  // more than the whole file: a broken or hostile client
      break;
    }
    requested += range.length;
  }

  int status = 200;
  std::int64_t sendSize = size;
  std::string boundary;
  if (ranges.size() == 1) {
    status = 206;
    sendSize = ranges[0].length;
    request.setHeader("Content-Range", contentRange(ranges[0], size));
  } else if (ranges.size() > 1) {
    status = 206;
    boundary = randomBoundary();
    sendSize = static_cast<std::int64_t>(closingDelimiter(boundary).size());
    for (std::size_t i = 0; i < ranges.size(); ++i)
      sendSize +=
          static_cast<std::int64_t>(partHeader(boundary, i == 0, ranges[i], type, size).size()) +
          ranges[i].length;
    request.setHeader("Content-Type", "multipart/byteranges; boundary=" + boundary);
  }
  request.setHeader("Accept-Ranges", "bytes");
  if (!request.responseHeader("Content-Encoding"))
    request.setHeader("Content-Length", std::to_string(sendSize));
  answerStatusOnly(request, status);
  if (request.method == "HEAD") return;

  sendContent(request, fd, ranges, boundary, type, size, sendSize);
}

// `info` has meaning only while `error` is 0.
struct openedFile {
  base::fileDescriptor fd;
  struct stat info {};
  int error = 0;  // errno of the failed open or stat; 0 when both succeeded
};

// The details come from the open descriptor rather than from the name, so they describe the very
// file that is sent even if the name is replaced meanwhile. `errno` is saved before other calls
// can overwrite it.
openedFile openWithInfo(const std::optional<std::string>& name) {
  openedFile opened;
  if (!name) {
    opened.error = EINVAL;
    return opened;
  }
  opened.fd.reset(::open(name->c_str(), kOpenFlags));
  if (!opened.fd) {
    opened.error = errno;
    failOnLackOfResources(opened.error, *name);
  } else if (::fstat(opened.fd.get(), &opened.info) != 0) {
    opened.error = errno;
  }
  return opened;
}

// `path` is the request path below the mount point, beginning with "/".
void serveFile(shell::requestContext& request, std::string_view path) {
  // Gives an index page a single address: "/docs/index.html" is sent to the directory, "/docs/".
  if (path.ends_with(kIndexPage)) return redirectLocally(request, "./");

  // `name` has lost any trailing slash, which is why the redirect decisions below look at `path`
  // instead.
  const std::string name = cleanSlashPath(path);
  openedFile file = openWithInfo(mapStaticPath(kRoot, name));
  if (file.error != 0) return answerOpenError(request, file.error);

  const bool isDirectory = S_ISDIR(file.info.st_mode);
  // Browsers resolve relative links against the last slash, so a directory has to be requested
  // with one and a file without: "/docs" goes to "docs/", "/a.txt/" to "../a.txt".
  if (isDirectory && !path.ends_with('/'))
    return redirectLocally(request, shell::percentEncodeSegment(lastElement(path)) + "/");
  if (!isDirectory && path.ends_with('/')) {
    const std::string_view last = lastElement(path);
    // Only a root that is itself a file gets here without a last element.
    if (last == "/" || last == ".") return answerText(request, 500, "500 Internal Server Error");
    return redirectLocally(request, "../" + shell::percentEncodeSegment(last));
  }

  std::string_view servedName = lastElement(name);
  if (isDirectory) {
    const std::string indexName = (name == "/" ? "" : name) + std::string(kIndexPage);
    openedFile index = openWithInfo(mapStaticPath(kRoot, indexName));
    // If the index cannot be opened or is itself a directory, `file` stays the directory and the
    // branch below answers.
    if (index.error == 0 && !S_ISDIR(index.info.st_mode)) {
      file = std::move(index);
      servedName = lastElement(kIndexPage);
    }
  }
  // Still a directory, so there was no usable index. The pending status here is the 404 from
  // serveStatic.
  if (S_ISDIR(file.info.st_mode)) {
    const fileTime modified{file.info.st_mtim.tv_sec, file.info.st_mtim.tv_nsec};
    if (checkIfModifiedSince(request, modified) == condition::fails)
      return answerNotModified(request);
    setLastModified(request, modified);
    // Listings are off: an empty one, under the status that is pending.
    request.setHeader("Content-Type", "text/html; charset=utf-8");
    bool failed = false;
    writeOrRecord(request, "<pre>\n", &failed);
    writeOrRecord(request, "</pre>\n", &failed);
    return;
  }
  serveContent(request, servedName, file.info, file.fd.get());
}

}  // namespace

std::string cleanSlashPath(std::string_view path) {
  std::vector<std::string_view> elements;
  std::size_t at = 0;
  // `<=` lets an empty path, or the end after a trailing slash, yield one last empty element,
  // which is skipped. "/a//b/../c/" leaves a and c, giving "/a/c"; ".." with nothing to remove is
  // ignored.
  while (at <= path.size()) {
    std::size_t end = path.find('/', at);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view element = path.substr(at, end - at);
    if (element == "..") {
      if (!elements.empty()) elements.pop_back();
    } else if (!element.empty() && element != ".") {
      elements.push_back(element);
    }
    at = end + 1;
  }
  if (elements.empty()) return "/";
  std::string cleaned;
  for (std::string_view element : elements) {
    cleaned += '/';
    cleaned += element;
  }
  return cleaned;
}

std::optional<std::string> mapStaticPath(std::string_view root, std::string_view requestPath) {
  // open() takes a C string and would stop at the NUL, opening a different name than the one
  // requested.
  if (requestPath.find('\0') != std::string_view::npos) return std::nullopt;
  // Cleaning comes before joining, so ".." is used up before the root is put in front: "../../x"
  // under "./frontend" becomes "./frontend/x". `root` should carry no trailing slash, as the
  // cleaned path brings its own.
  const std::string cleaned = cleanSlashPath(requestPath);
  if (cleaned == "/") return std::string(root);
  return std::string(root) + cleaned;
}

void serveStatic(shell::requestContext& request) {
  // Stays in force when the chain ends below without an answer; answerText and answerStatusOnly
  // are given a status of their own.
  request.setStatus(404);
  {
    const auto name = mapStaticPath(kRoot, request.param("filepath"));
    if (!name) return request.endChain();
    // The probe lives in its own block so that it is closed before serveFile opens the file again.
    const base::fileDescriptor probe(::open(name->c_str(), kOpenFlags));
    if (!probe) {
      failOnLackOfResources(errno, *name);
      return request.endChain();
    }
  }
  std::string_view path = request.path;
  if (!path.starts_with(kPrefix)) return answerText(request, 404, "404 page not found");
  path.remove_prefix(kPrefix.size());
  if (path.starts_with('/')) return serveFile(request, path);
  // "/frontend" itself leaves an empty rest, which becomes "/". The temporary string lives until
  // serveFile returns, so the view passed to it stays valid.
  serveFile(request, "/" + std::string(path));
}

}  // namespace tally::web

#pragma once
// Owners of libpq's C handles: a server connection, a result, parsed connection options and
// memory that libpq allocated. Each releases what it holds when
// destroyed and never reports a failure.

#include <memory>

struct pg_conn;
struct pg_result;
struct _PQconninfoOption;  // libpq's own spelling

namespace tally::store {

struct serverConnectionCloser {
  void operator()(pg_conn* connection) const noexcept;  // PQfinish; a reset when not idle
};
struct resultClearer {
  void operator()(pg_result* result) const noexcept;  // PQclear
};
struct libpqMemoryFreer {
  void operator()(void* memory) const noexcept;  // PQfreemem
};
struct connectionOptionsFreer {
  void operator()(_PQconninfoOption* options) const noexcept;  // PQconninfoFree
};
using serverConnectionHandle = std::unique_ptr<pg_conn, serverConnectionCloser>;
using resultHandle = std::unique_ptr<pg_result, resultClearer>;
using libpqBytes = std::unique_ptr<unsigned char, libpqMemoryFreer>;
using libpqText = std::unique_ptr<char, libpqMemoryFreer>;
using connectionOptions = std::unique_ptr<_PQconninfoOption, connectionOptionsFreer>;

}  // namespace tally::store

/*
 * Each deleter hands its pointer to the libpq function that pairs with the way libpq allocated it;
 * plain free or delete would not do.
 */
#include "store/postgresqlHandles.h"

#include <libpq-fe.h>

namespace tally::store {

void serverConnectionCloser::operator()(pg_conn* connection) const noexcept {
  PQfinish(connection);
}

void resultClearer::operator()(pg_result* result) const noexcept { PQclear(result); }

void libpqMemoryFreer::operator()(void* memory) const noexcept { PQfreemem(memory); }

void connectionOptionsFreer::operator()(_PQconninfoOption* options) const noexcept {
  PQconninfoFree(options);
}

}  // namespace tally::store

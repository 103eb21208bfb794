#include "store/postgresqlHandles.h"

#include <libpq-fe.h>
#include <sys/socket.h>

namespace tally::store {

void serverConnectionCloser::operator()(pg_conn* connection) const noexcept {
  // A connection given up inside a transaction, or with a command still unanswered, is reset:
  // a plain close would leave what is still unsent (a COMMIT, say) for the kernel to deliver
  // once the network is back, after its caller has been told that nothing was kept.
  const int socket = PQsocket(connection);
  if (socket >= 0 && PQtransactionStatus(connection) != PQTRANS_IDLE) {
    const linger reset{1, 0};
    (void)::setsockopt(socket, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  }
  PQfinish(connection);
}

void resultClearer::operator()(pg_result* result) const noexcept { PQclear(result); }

void libpqMemoryFreer::operator()(void* memory) const noexcept { PQfreemem(memory); }

void connectionOptionsFreer::operator()(_PQconninfoOption* options) const noexcept {
  PQconninfoFree(options);
}

}  // namespace tally::store

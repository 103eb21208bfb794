#pragma once
// One pooled connection lent out, for either engine's pool: handed back when released or
// destroyed. `Connection` is the smart pointer the pool keeps its connections in; `Pool` has
// handBack(Connection), which must not throw.

#include <utility>

namespace tally::store {

template <class Pool, class Connection>
class lease {
 public:
  lease() = default;
  lease(Pool* pool, Connection connection) : pool_(pool), connection_(std::move(connection)) {}
  lease(lease&& other) noexcept
      : pool_(std::exchange(other.pool_, nullptr)), connection_(std::move(other.connection_)) {}
  lease& operator=(lease&& other) noexcept {
    if (this != &other) {
      release();
      pool_ = std::exchange(other.pool_, nullptr);
      connection_ = std::move(other.connection_);
    }
    return *this;
  }
  ~lease() { release(); }

  explicit operator bool() const { return connection_ != nullptr; }
  auto& connection() const { return *connection_; }
  const Connection& held() const { return connection_; }
  Pool& pool() const { return *pool_; }
  // Hands the connection back; afterwards the lease is empty.
  void release() noexcept {
    if (connection_ && pool_ != nullptr) pool_->handBack(std::move(connection_));
    connection_.reset();
    pool_ = nullptr;
  }
  // Lets the connection close instead of pooling it: its state is not to be trusted.
  void discard() noexcept { connection_.reset(); }

 private:
  Pool* pool_ = nullptr;
  Connection connection_;
};

}  // namespace tally::store

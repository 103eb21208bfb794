#include "handlers/completion.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/outcome.h"
#include "base/settings.h"
#include "base/text.h"
#include "handlers/signIn.h"
#include "shell/exchange.h"
#include "shell/request.h"
#include "store/database.h"

namespace tally::handlers {
namespace {

struct storedId {
  std::int64_t id = 0;
  static constexpr auto fields() { return std::tuple{base::field{"id", &storedId::id}}; }
};

constexpr std::size_t kLongestKey = 255;
constexpr std::int64_t kKeySeconds = 24 * 60 * 60;  // a key is forgotten after this long
constexpr std::string_view kKeyTaken = "idempotency: the key is known";

// A start-up setting: written by loadIdempotencySetting before the listener opens.
bool keysOn = false;

std::int64_t secondsNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// 1 to 255 visible ASCII characters.
bool validKey(std::string_view key) {
  if (key.empty() || key.size() > kLongestKey) return false;
  for (const char c : key)
    if (c < '!' || c > '~') return false;
  return true;
}

// `mustExist`: the account and the activity must exist, since a history row naming either when it
// does not fails the history report for every client.
base::outcome creditCompletion(store::transaction& work, const newHistoryData& completion,
                               bool mustExist) {
  if (mustExist) {
    storedId found;
    if (base::outcome account =
            work.queryRow("SELECT uid FROM users WHERE uid=?", {completion.uid}, &found);
        !account.ok())
      return account;
    if (base::outcome activity =
            work.queryRow("SELECT taskId FROM activities WHERE taskId=?", {completion.tid}, &found);
        !activity.ok())
      return activity;
  }
  if (base::outcome added =
          work.execute("INSERT INTO history (uid, taskid, time, pointsGained) VALUES (?, ?, ?, ?)",
                       {completion.uid, completion.tid, completion.time, completion.pointsGained});
      !added.ok())
    return added;
  return work.execute("UPDATE users SET points = points + ? WHERE uid=?",
                      {completion.pointsGained, completion.uid});
}

// One transaction: a failure leaves neither the history row nor the points behind, so a client
// that retries after a 304 cannot record the completion twice. It may run on the thread of
// another completion (the store runs queued writes in one go), so it reads only its captures.
// A credit beyond the 64-bit range fails in the store, so the account keeps its integer.
base::outcome recordCompletion(const newHistoryData& completion, bool mustExist) {
  return store::db.write([&completion, mustExist](store::transaction& work) -> base::outcome {
    return creditCompletion(work, completion, mustExist);
  });
}

struct storedAnswer {
  std::string answer;
  static constexpr auto fields() {
    return std::tuple{base::field{"answer", &storedAnswer::answer}};
  }
};

// The same transaction with the key's row, added first: a concurrent completion with the same
// key waits for this one and then finds the key taken. A taken key writes nothing and fails
// with kKeyTaken, *earlier holding the answer given for it.
base::outcome recordKeyedCompletion(const newHistoryData& completion, const std::string& key,
                                    const std::string& answer, bool mustExist,
                                    std::string* earlier) {
  const std::int64_t now = secondsNow();
  return store::db.write([&](store::transaction& work) -> base::outcome {
    storedAnswer fresh;
    base::outcome claimed = work.queryRow(
        "INSERT INTO completionKeys (requestKey, answer, created) VALUES (?, ?, ?)"
        " ON CONFLICT (requestKey) DO NOTHING RETURNING answer",
        {key, answer, now}, &fresh);
    if (!claimed.ok()) {
      storedAnswer known;
      if (base::outcome found = work.queryRow(
              "SELECT answer FROM completionKeys WHERE requestKey = ?", {key}, &known);
          !found.ok())
        return claimed;  // the insert's own failure
      *earlier = std::move(known.answer);
      return base::outcome::failure(std::string(kKeyTaken));
    }
    if (base::outcome forgotten =
            work.execute("DELETE FROM completionKeys WHERE created < ?", {now - kKeySeconds});
        !forgotten.ok())
      return forgotten;
    return creditCompletion(work, completion, mustExist);
  });
}

}  // namespace

base::outcome loadIdempotencySetting() {
  keysOn = false;
  const std::optional<std::string_view> text = base::settingText("TALLY_IDEMPOTENCY");
  if (!text || *text == "off") return base::outcome::success();
  if (*text != "on")
    return base::refusedSetting("TALLY_IDEMPOTENCY",
                                base::quotedText(*text) + " is neither on nor off");
  keysOn = true;
  return base::outcome::success();
}

base::outcome checkIdempotencyTable() {
  if (!keysOn) return base::outcome::success();
  store::preparedStatement probe;
  if (base::outcome prepared = store::db.prepare(
          "SELECT requestKey, answer, created FROM completionKeys WHERE created < 0", &probe);
      !prepared.ok())
    return base::refusedSetting("TALLY_IDEMPOTENCY",
                                "needs the table completionKeys: " + prepared.text());
  return base::outcome::success();
}

void setIdempotency(bool on) { keysOn = on; }

void completeTask(shell::requestContext& request) {
  // Without a valid cookie the body is never read; with one, it must name the caller's own uid.
  std::vector<session> callers;
  if (const int refused = refuseWrite(request, &callers)) return refuse(request, refused);
  newHistoryData completion;
  if (!shell::decodeBody(request, &completion)) return shell::answerJson(request, 400, completion);
  const bool signedIn = signInRequired();
  if (signedIn && std::none_of(callers.begin(), callers.end(),
                               [&](const session& caller) { return caller.uid == completion.uid; }))
    return refuse(request, 403);
  const std::string* key = keysOn ? request.header("Idempotency-Key") : nullptr;
  if (key == nullptr) {
    if (!recordCompletion(completion, signedIn).ok())
      return shell::answerJson(request, 304, completion);
    return shell::answerJson(request, 200, completion);
  }
  std::size_t keyFields = 0;
  for (const shell::headerField& field : request.headers)
    keyFields += shell::sameHeaderName(field.name, "Idempotency-Key") ? 1 : 0;
  if (keyFields != 1 || !validKey(*key)) return shell::answerJson(request, 400, completion);
  const std::string answer = shell::encodeJson(completion);
  std::string earlier;
  if (base::outcome recorded = recordKeyedCompletion(completion, *key, answer, signedIn, &earlier);
      !recorded.ok()) {
    if (recorded.text() != kKeyTaken) return shell::answerJson(request, 304, completion);
    // The key's first completion: answered again, byte for byte, when this one is the same.
    if (earlier != answer) return shell::answerJson(request, 422, completion);
  }
  if (shell::detail::startAnswer(request, 200)) shell::detail::finishAnswer(request, answer);
}

}  // namespace tally::handlers

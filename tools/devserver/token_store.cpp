/*
 * Keeps sessions in a map from a token's SHA-256 digest to its kind, user and expiry, mirrored in
 * a JSON state file. Load fills the map from the file; Issue and Rotate drop expired entries, add
 * a pair through IssueLocked and write the whole map with SaveLocked, putting the earlier map back
 * if the write fails. UserOf only reads the map. The methods ending in Locked expect the caller to
 * hold mu_; locking it again there would deadlock, as std::mutex is not recursive.
 */
#include "tools/devserver/token_store.hpp"

#include <openssl/rand.h>

#include <cstdlib>
#include <system_error>

#include "core/digest.hpp"
#include "core/json.hpp"
#include "platform/files.hpp"

namespace devserver {
namespace {

// Fractions of a second are cut off, so a session expiring at 1000.9 s is saved as 1000 and ends
// slightly earlier after a reload.
std::int64_t UnixSeconds(TokenStore::Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

}  // namespace

std::string TokenStore::RandomToken() {
  unsigned char bytes[32];
  if (RAND_bytes(bytes, sizeof bytes) != 1) {
    // The process's random source failed; a token from it could be guessed.
    std::abort();
  }
  return core::ToHex(std::string_view(reinterpret_cast<const char*>(bytes), sizeof bytes));
}

core::Status TokenStore::Load() {
  std::lock_guard lock(mu_);
  sessions_.clear();
  auto text = platform::ReadFile(file_);
  if (!text) {
    if (text.error().code() == core::ErrorCode::kNotFound) return {};
    return core::FailWrap("failed to read token state", text.error());
  }
  // A lambda, so that every parse or validation failure comes out at one place, where the file is
  // set aside.
  auto parse = [&]() -> core::Status {
    ASSIGN_OR_RETURN(core::json::Value doc, core::json::Parse(*text));
    if (!doc.is_object() || !doc.contains("sessions") || !doc["sessions"].is_array()) {
      return core::Fail("no \"sessions\" list");
    }
    for (const core::json::Value& item : doc["sessions"]) {
      std::string hash, kind, username;
      std::int64_t expires = 0;
      if (!item.is_object()) return core::Fail("a session is not an object");
      core::json::ObjectReader r(item, "session");
      r.Read("hash", hash).Read("kind", kind).Read("username", username).Read("expires", expires);
      RETURN_IF_ERROR(r.status());
      if (hash.size() != 64 || username.empty() || (kind != "access" && kind != "refresh")) {
        return core::Fail("a session is incomplete");
      }
      // If a digest occurs twice in the file, the later entry wins.
      sessions_[hash] = Session{kind == "access" ? Kind::kAccess : Kind::kRefresh, username,
                                Clock::time_point(std::chrono::seconds(expires))};
    }
    return {};
  };
  if (auto parsed = parse(); !parsed) {
    // Entries ahead of the bad one are already in the map: if the third is incomplete, the first
    // two must go again.
    sessions_.clear();
    std::error_code ec;
    std::filesystem::rename(file_, file_.string() + ".bad", ec);
    return core::FailWrap("unreadable token state, set aside as " + file_.string() + ".bad",
                          parsed.error());
  }
  // Expired entries leave memory only; the file keeps them until the next save.
  PruneLocked();
  return {};
}

TokenStore::Tokens TokenStore::IssueLocked(const std::string& username) {
  const auto now = Clock::now();
  Tokens tokens{RandomToken(), RandomToken(), now + kAccessLifetime};
  sessions_[core::Sha256Hex(tokens.AccessToken)] =
      Session{Kind::kAccess, username, tokens.AccessExpiresAt};
  sessions_[core::Sha256Hex(tokens.RefreshToken)] =
      Session{Kind::kRefresh, username, now + kRefreshLifetime};
  return tokens;
}

core::Result<TokenStore::Tokens> TokenStore::Issue(const std::string& username) {
  std::lock_guard lock(mu_);
  // Copied before pruning, so a failed save brings back exactly the earlier map, expired entries
  // included.
  auto before = sessions_;
  PruneLocked();
  Tokens tokens = IssueLocked(username);
  if (auto saved = SaveLocked(); !saved) {
    sessions_ = std::move(before);
    return core::Fail(saved.error());
  }
  return tokens;
}

core::Result<std::optional<TokenStore::Tokens>> TokenStore::Rotate(
    const std::string& refresh_token) {
  std::lock_guard lock(mu_);
  auto before = sessions_;
  PruneLocked();
  // Pruning came first, so an entry found here has not expired.
  const auto it = sessions_.find(core::Sha256Hex(refresh_token));
  if (it == sessions_.end() || it->second.kind != Kind::kRefresh) {
    return std::optional<Tokens>();
  }
  // Copied because the erase destroys the entry. Only the refresh entry goes; the access token
  // issued with it is an entry of its own and runs to its own expiry.
  const std::string username = it->second.username;
  sessions_.erase(it);
  Tokens tokens = IssueLocked(username);
  // Either the rotation is on disk or it did not happen: the caller's old token stays valid.
  if (auto saved = SaveLocked(); !saved) {
    sessions_ = std::move(before);
    return core::Fail(saved.error());
  }
  return std::optional<Tokens>(std::move(tokens));
}

std::optional<std::string> TokenStore::UserOf(const std::string& access_token) {
  std::lock_guard lock(mu_);
  const auto it = sessions_.find(core::Sha256Hex(access_token));
  // Expiry is checked here because nothing is pruned on this path. The bound matches PruneLocked:
  // a token is already invalid at the very instant it expires.
  if (it == sessions_.end() || it->second.kind != Kind::kAccess ||
      it->second.expires <= Clock::now()) {
    return std::nullopt;
  }
  return it->second.username;
}

void TokenStore::PruneLocked() {
  const auto now = Clock::now();
  std::erase_if(sessions_, [&](const auto& item) { return item.second.expires <= now; });
}

core::Status TokenStore::SaveLocked() {
  core::json::Value list = core::json::Value::array();
  for (const auto& [hash, session] : sessions_) {
    list.push_back({{"hash", hash},
                    {"kind", session.kind == Kind::kAccess ? "access" : "refresh"},
                    {"username", session.username},
                    {"expires", UnixSeconds(session.expires)}});
  }
  const core::json::Value doc = {{"sessions", std::move(list)}};
  RETURN_IF_ERROR(platform::WriteFileAtomic(file_, core::json::WriteIndented(doc),
                                            platform::NewFileMode::kOwnerOnly),
                  "failed to save token state");
  return {};
}

}  // namespace devserver

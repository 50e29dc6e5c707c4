#include "tessarin_proto/ops/encryption.hpp"

#include <optional>
#include <utility>

#include <SQLiteCpp/Database.h>

#include "tessarin_core/enum_table.hpp"
#include "tessarin_core/models/ids.hpp"
#include "tessarin_data/db.hpp"
#include "tessarin_data/db/chat.hpp"
#include "tessarin_data/db/sql.hpp"

namespace tessarin_proto::ops::encryption {

namespace {

namespace sql = tessarin_data::db::sql;

rt::Task<base::Result<std::optional<std::string>>> stored_mode_word(tessarin_data::db::Pool pool,
                                                                    std::string account,
                                                                    std::string chat_id) {
  co_return co_await pool.run(
      [&](SQLite::Database& db) -> base::Result<std::optional<std::string>> {
        return sql::first(
            db, "SELECT mode FROM chat_encryption WHERE account = ?1 AND chat_id = ?2",
            [](SQLite::Statement& row) { return sql::text(row, 0); }, account, chat_id);
      });
}

}  // namespace

rt::Task<tessarin_core::enums::ChatEncryptionMode> chat_encryption_mode(std::string account,
                                                                        std::string chat_id) {
  auto mode = co_await read_chat_encryption_mode(std::move(account), std::move(chat_id));
  co_return mode.value_or(tessarin_core::enums::ChatEncryptionMode::Plaintext);
}

rt::Task<base::Result<tessarin_core::enums::ChatEncryptionMode>> read_chat_encryption_mode(
    std::string account, std::string chat_id) {
  using tessarin_core::enums::ChatEncryptionMode;
  auto pool = co_await tessarin_data::db::open();
  if (!pool) co_return std::move(pool.error());
  auto word = co_await stored_mode_word(*pool, std::move(account), std::move(chat_id));
  if (!word) co_return std::move(word.error());
  if (!*word) co_return ChatEncryptionMode::Plaintext;
  co_return tessarin_core::enums::from_protocol<ChatEncryptionMode>(**word);
}

rt::Task<bool> chat_mode_unset(tessarin_data::db::Pool pool, std::string account,
                               std::string chat_id) {
  auto chat = tessarin_core::models::ChatId::from_str(chat_id);
  if (!chat || !chat->bare()) co_return false;
  auto is_group = co_await tessarin_data::db::chat::chat_is_group(pool, account, chat_id);
  if (is_group && *is_group) co_return false;
  auto word = co_await stored_mode_word(pool, std::move(account), std::move(chat_id));
  co_return word && !*word;
}

}  // namespace tessarin_proto::ops::encryption

#pragma once

// The table sailfish_notifications: which notification id the desktop notification service
// gave for which chat and message, so that each chat shows one notification and a chat's or a
// message's notifications can be withdrawn. Only the notification transport writes it.
//
// Ids are the service's 32-bit ids, stored as 64-bit integers (zero-extended) and read back
// from their low 32 bits.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tessarin_data/db/pool.hpp"
#include "tessarin_data/notify/freedesktop.hpp"

namespace tessarin_data::db::sailfish_notifications {

using notify::freedesktop::NotificationIds;

// The records of the notification transport, on the write pool.
class Records final : public notify::freedesktop::NotificationRecords {
 public:
  explicit Records(Pool pool) : pool_(std::move(pool)) {}

  rt::Task<base::Result<std::optional<std::uint32_t>>> latest_id(std::string chat_id) override;
  // One "BEGIN IMMEDIATE" transaction: selects and deletes the chat's rows and the row that
  // holds `new_id`, then inserts the new row.
  rt::Task<base::Result<NotificationIds>> register_id(std::string chat_id, std::uint32_t new_id,
                                                      std::string message_id) override;
  rt::Task<base::Result<NotificationIds>> ids_for_chat(std::string chat_id) override;
  rt::Task<base::Result<NotificationIds>> ids_for_messages(
      std::string chat_id, std::vector<std::string> message_ids) override;
  rt::Task<base::Result<NotificationIds>> all_ids() override;
  rt::Task<base::Result<void>> delete_id(std::uint32_t id) override;

 private:
  Pool pool_;
};

}  // namespace tessarin_data::db::sailfish_notifications

#pragma once

// The in-memory copy of one account's OMEMO state in one namespace on which every run of
// libomemo-c works, and the library's store callbacks over it. The callbacks never touch the
// database: the caller loads the copy before the run and writes the noted changes back after it.

#include <cstdint>
#include <functional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <signal_protocol.h>

#include "tessarin_crypto/secret.hpp"

namespace tessarin_crypto::omemo::store_glue {

using secret::SecretBytes;

// A remote device: the contact's bare JID and the device id.
using DeviceKey = std::pair<std::string, std::uint32_t>;

struct DeviceKeyHash {
  std::size_t operator()(const DeviceKey& key) const {
    return std::hash<std::string>()(key.first) ^
           (std::hash<std::uint32_t>()(key.second) * 0x9e3779b97f4a7c15ULL);
  }
};

struct SyncSignalStore {
  std::unordered_map<DeviceKey, std::vector<std::uint8_t>, DeviceKeyHash> identities;
  std::unordered_map<DeviceKey, SecretBytes, DeviceKeyHash> sessions;
  std::unordered_map<std::uint32_t, SecretBytes> pre_keys;
  std::unordered_map<std::uint32_t, SecretBytes> signed_pre_keys;
  // The own device id (0 without an own identity in the namespace).
  std::uint32_t registration_id = 0;
  std::vector<std::uint8_t> identity_public;
  SecretBytes identity_private;
  std::vector<DeviceKey> changed_sessions;
  std::vector<DeviceKey> changed_identities;
  std::vector<std::uint32_t> removed_pre_keys;
};

// Session store callbacks.
int load_session_func(signal_buffer** record, signal_buffer** user_record,
                      const signal_protocol_address* address, void* user_data);
int get_sub_device_sessions_func(signal_int_list** sessions, const char* name, size_t name_len,
                                 void* user_data);
int store_session_func(const signal_protocol_address* address, std::uint8_t* record,
                       size_t record_len, std::uint8_t* user_record, size_t user_record_len,
                       void* user_data);
int contains_session_func(const signal_protocol_address* address, void* user_data);
int delete_session_func(const signal_protocol_address* address, void* user_data);
int delete_all_sessions_func(const char* name, size_t name_len, void* user_data);
// Prekey store callbacks.
int load_pre_key(signal_buffer** record, std::uint32_t pre_key_id, void* user_data);
int store_pre_key(std::uint32_t pre_key_id, std::uint8_t* record, size_t record_len,
                  void* user_data);
int contains_pre_key(std::uint32_t pre_key_id, void* user_data);
int remove_pre_key(std::uint32_t pre_key_id, void* user_data);
// Signed prekey store callbacks.
int load_signed_pre_key(signal_buffer** record, std::uint32_t signed_pre_key_id, void* user_data);
int store_signed_pre_key(std::uint32_t signed_pre_key_id, std::uint8_t* record, size_t record_len,
                         void* user_data);
int contains_signed_pre_key(std::uint32_t signed_pre_key_id, void* user_data);
int remove_signed_pre_key(std::uint32_t signed_pre_key_id, void* user_data);
// Identity key store callbacks.
int get_identity_key_pair(signal_buffer** public_data, signal_buffer** private_data,
                          void* user_data);
int get_local_registration_id(void* user_data, std::uint32_t* registration_id);
int save_identity(const signal_protocol_address* address, std::uint8_t* key_data, size_t key_len,
                  void* user_data);
int is_trusted_identity(const signal_protocol_address* address, std::uint8_t* key_data,
                        size_t key_len, void* user_data);

// The four tables over `store` (its address is their user data; no destroy function).
struct CallbackTables {
  signal_protocol_session_store session;
  signal_protocol_pre_key_store pre_key;
  signal_protocol_signed_pre_key_store signed_pre_key;
  signal_protocol_identity_key_store identity;
};
CallbackTables callback_tables(SyncSignalStore& store);

}  // namespace tessarin_crypto::omemo::store_glue

/*
 * Implements the storage half of libomemo-c's callback interface over a `SyncSignalStore`.
 * `callback_tables` puts the store's address into the four tables as `user_data`; the library
 * passes that pointer back with its calls, and `glue_store` turns it into the store again. Loads
 * hand out copies in new library buffers, and stores copy the library's bytes into the maps.
 * Session and identity writes, and prekeys that were really removed, are also noted in the store's
 * lists so that the caller knows what to write back. The code takes no lock, so one store must not
 * be used by two runs at once.
 */
#include "tessarin_crypto/omemo/store_glue.hpp"

#include <algorithm>

#include "base/utf8.hpp"

namespace tessarin_crypto::omemo::store_glue {

namespace {

// Valid only for a `user_data` set by `callback_tables`: the cast is unchecked, so another pointer
// type here would be undefined behaviour.
SyncSignalStore& glue_store(void* user_data) {
  return *static_cast<SyncSignalStore*>(user_data);
}

// The length is passed on because the library's name need not end in a zero byte. Lookups and
// inserts both go through this conversion, so a name finds the entry it was stored under.
std::string glue_name(const char* name, size_t len) {
  return base::to_valid_utf8(std::string_view(name, len));
}

// The library holds device ids as signed 32-bit numbers, while the maps use unsigned ones. The
// cast maps a negative id back to the upper half: -1 becomes 4294967295.
DeviceKey glue_key(const signal_protocol_address* address) {
  return {glue_name(address->name, address->name_len),
          static_cast<std::uint32_t>(address->device_id)};
}

// 0 and the copy in a new library buffer; -1 when it cannot be made.
int glue_copy_out(signal_buffer** out, const SecretBytes& bytes) {
  signal_buffer* buffer = signal_buffer_create(bytes.data(), bytes.size());
  if (buffer == nullptr) return -1;
  *out = buffer;
  return 0;
}

// Shared by both prekey maps. A missing id gets the library's own error code, which keeps it apart
// from the -1 of a failed copy.
int glue_load_key(std::unordered_map<std::uint32_t, SecretBytes>& map, signal_buffer** record,
                  std::uint32_t id) {
  auto it = map.find(id);
  if (it == map.end()) return SG_ERR_INVALID_KEY_ID;
  return glue_copy_out(record, it->second) == 0 ? SG_SUCCESS : -1;
}

void glue_put(std::unordered_map<std::uint32_t, SecretBytes>& map, std::uint32_t id,
              const std::uint8_t* record, size_t len) {
  // Assigning into an existing entry wipes the old record first.
  map[id].assign({record, len});
}

}  // namespace

// Three results: 1 with a copy in `record`, 0 when there is no session, -1 when the buffer cannot
// be made. `record` is written only with result 1.
int load_session_func(signal_buffer** record, signal_buffer**,
                      const signal_protocol_address* address, void* user_data) {
  auto& store = glue_store(user_data);
  auto it = store.sessions.find(glue_key(address));
  if (it == store.sessions.end()) return 0;
  return glue_copy_out(record, it->second) == 0 ? 1 : -1;
}

int get_sub_device_sessions_func(signal_int_list**, const char*, size_t, void*) {
  return 0;
}

int store_session_func(const signal_protocol_address* address, std::uint8_t* record,
                       size_t record_len, std::uint8_t*, size_t, void* user_data) {
  auto& store = glue_store(user_data);
  DeviceKey key = glue_key(address);
  // The map takes a copy of the key here, so the move into the change list must stay after this
  // line. Storing twice for one device notes its key twice.
  store.sessions[key].assign({record, record_len});
  store.changed_sessions.push_back(std::move(key));
  return 0;
}

int contains_session_func(const signal_protocol_address* address, void* user_data) {
  return glue_store(user_data).sessions.contains(glue_key(address)) ? 1 : 0;
}

// Returns 1 only if a session was there, and only then notes the change.
int delete_session_func(const signal_protocol_address* address, void* user_data) {
  auto& store = glue_store(user_data);
  DeviceKey key = glue_key(address);
  if (store.sessions.erase(key) == 0) return 0;
  store.changed_sessions.push_back(std::move(key));
  return 1;
}

int delete_all_sessions_func(const char* name, size_t name_len, void* user_data) {
  auto& store = glue_store(user_data);
  const std::string contact = glue_name(name, name_len);
  // Keys are gathered first because erasing the current entry inside the range-for would
  // invalidate its iterator.
  std::vector<DeviceKey> doomed;
  for (const auto& [key, record] : store.sessions) {
    if (key.first == contact) doomed.push_back(key);
  }
  for (auto& key : doomed) {
    // Erase before the move: a moved-from key would no longer find its entry.
    store.sessions.erase(key);
    store.changed_sessions.push_back(std::move(key));
  }
  // Moving the keys out leaves the vector's length alone, so this is still the number of deleted
  // sessions.
  return static_cast<int>(doomed.size());
}

int load_pre_key(signal_buffer** record, std::uint32_t pre_key_id, void* user_data) {
  return glue_load_key(glue_store(user_data).pre_keys, record, pre_key_id);
}

int store_pre_key(std::uint32_t pre_key_id, std::uint8_t* record, size_t record_len,
                  void* user_data) {
  glue_put(glue_store(user_data).pre_keys, pre_key_id, record, record_len);
  return 0;
}

int contains_pre_key(std::uint32_t pre_key_id, void* user_data) {
  return glue_store(user_data).pre_keys.contains(pre_key_id) ? 1 : 0;
}

// An unknown id is no error and is not noted, so `removed_pre_keys` names only entries that were
// really in the map.
int remove_pre_key(std::uint32_t pre_key_id, void* user_data) {
  auto& store = glue_store(user_data);
  if (store.pre_keys.erase(pre_key_id) != 0) store.removed_pre_keys.push_back(pre_key_id);
  return 0;
}

int load_signed_pre_key(signal_buffer** record, std::uint32_t signed_pre_key_id, void* user_data) {
  return glue_load_key(glue_store(user_data).signed_pre_keys, record, signed_pre_key_id);
}

int store_signed_pre_key(std::uint32_t signed_pre_key_id, std::uint8_t* record, size_t record_len,
                         void* user_data) {
  glue_put(glue_store(user_data).signed_pre_keys, signed_pre_key_id, record, record_len);
  return 0;
}

int contains_signed_pre_key(std::uint32_t signed_pre_key_id, void* user_data) {
  return glue_store(user_data).signed_pre_keys.contains(signed_pre_key_id) ? 1 : 0;
}

int remove_signed_pre_key(std::uint32_t signed_pre_key_id, void* user_data) {
  glue_store(user_data).signed_pre_keys.erase(signed_pre_key_id);
  return 0;
}

// Both buffers are made before either output is written, so the caller gets the whole pair or
// nothing. With half of the identity missing it fails at once.
int get_identity_key_pair(signal_buffer** public_data, signal_buffer** private_data,
                          void* user_data) {
  auto& store = glue_store(user_data);
  if (store.identity_public.empty() || store.identity_private.empty()) return -1;
  signal_buffer* pub =
      signal_buffer_create(store.identity_public.data(), store.identity_public.size());
  if (pub == nullptr) return -1;
  signal_buffer* priv = nullptr;
  if (glue_copy_out(&priv, store.identity_private) != 0) {
    // The library has not been given `pub` yet, so it must be freed here or it would leak.
    signal_buffer_free(pub);
    return -1;
  }
  *public_data = pub;
  *private_data = priv;
  return 0;
}

int get_local_registration_id(void* user_data, std::uint32_t* registration_id) {
  *registration_id = glue_store(user_data).registration_id;
  return 0;
}

// A null `key_data` means delete. The device is noted in both cases, so a noted key without an
// entry in `identities` stands for a removal.
int save_identity(const signal_protocol_address* address, std::uint8_t* key_data, size_t key_len,
                  void* user_data) {
  auto& store = glue_store(user_data);
  DeviceKey key = glue_key(address);
  if (key_data != nullptr) {
    store.identities[key] = std::vector<std::uint8_t>(key_data, key_data + key_len);
  } else {
    store.identities.erase(key);
  }
  store.changed_identities.push_back(std::move(key));
  return 0;
}

int is_trusted_identity(const signal_protocol_address*, std::uint8_t*, size_t, void*) {
  // Trust lives in the tables; senders choose their devices by it before the library runs.
  return 1;
}

// The tables hold a plain pointer to `store`, so it must outlive them and must not be moved while
// the library may still call back. With `destroy_func` null, ownership stays with the caller.
CallbackTables callback_tables(SyncSignalStore& store) {
  CallbackTables tables{};
  tables.session.load_session_func = &load_session_func;
  tables.session.get_sub_device_sessions_func = &get_sub_device_sessions_func;
  tables.session.store_session_func = &store_session_func;
  tables.session.contains_session_func = &contains_session_func;
  tables.session.delete_session_func = &delete_session_func;
  tables.session.delete_all_sessions_func = &delete_all_sessions_func;
  tables.session.destroy_func = nullptr;
  tables.session.user_data = &store;
  tables.pre_key.load_pre_key = &load_pre_key;
  tables.pre_key.store_pre_key = &store_pre_key;
  tables.pre_key.contains_pre_key = &contains_pre_key;
  tables.pre_key.remove_pre_key = &remove_pre_key;
  tables.pre_key.destroy_func = nullptr;
  tables.pre_key.user_data = &store;
  tables.signed_pre_key.load_signed_pre_key = &load_signed_pre_key;
  tables.signed_pre_key.store_signed_pre_key = &store_signed_pre_key;
  tables.signed_pre_key.contains_signed_pre_key = &contains_signed_pre_key;
  tables.signed_pre_key.remove_signed_pre_key = &remove_signed_pre_key;
  tables.signed_pre_key.destroy_func = nullptr;
  tables.signed_pre_key.user_data = &store;
  tables.identity.get_identity_key_pair = &get_identity_key_pair;
  tables.identity.get_local_registration_id = &get_local_registration_id;
  tables.identity.save_identity = &save_identity;
  tables.identity.is_trusted_identity = &is_trusted_identity;
  tables.identity.destroy_func = nullptr;
  tables.identity.user_data = &store;
  return tables;
}

}  // namespace tessarin_crypto::omemo::store_glue

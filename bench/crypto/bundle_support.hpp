#pragma once

// What the OMEMO benchmarks share: a generated identity's bundle with one of its prekeys, a
// transport that must not be called, and an account with sessions to a contact's devices.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "support.hpp"
#include "tessarin_crypto/omemo/manager.hpp"
#include "tessarin_crypto/omemo/session.hpp"

namespace tessarin_bench {

inline tessarin_crypto::omemo::device::OmemoBundle bench_bundle(
    const tessarin_crypto::omemo::session::GeneratedIdentity& identity, std::size_t prekey) {
  return {identity.identity_public,
          identity.signed_prekey_public,
          identity.signed_prekey_signature,
          {{identity.prekeys.at(prekey).id, identity.prekeys.at(prekey).public_key}},
          identity.device_id,
          identity.signed_prekey_id};
}

// Every network call fails: the sessions must all be there already.
class OfflineTransport : public tessarin_crypto::omemo::manager::OmemoTransport {
 public:
  rt::Task<base::Result<std::optional<xmpp::Element>>> iq(
      std::optional<std::string>, xmpp::Element, tessarin_crypto::omemo::manager::IqKind) override {
    ++calls;
    co_return base::fail("no network in the benchmark");
  }
  rt::Task<base::Result<void>> subscribe(std::string, std::string) override {
    ++calls;
    co_return base::fail("no network in the benchmark");
  }
  rt::Task<base::Result<void>> message(std::string, xmpp::Element) override {
    ++calls;
    co_return base::fail("no network in the benchmark");
  }
  int calls = 0;
};

// The account's own identity in the version, and sessions to `devices` new devices of
// `contact` built from local bundles and stored with the contact's device list; their ids.
inline std::vector<std::uint32_t> bench_sessions(const tessarin_data::db::Pool& pool,
                                                 const std::string& account,
                                                 const std::string& contact, bool omemo2,
                                                 int devices) {
  namespace omemo = tessarin_crypto::omemo;
  omemo::store::SignalStore me(pool, account, std::string(omemo::device::namespace_uri(omemo2)));
  auto protocol = check(omemo::session::SignalProtocol::create());
  check(block(omemo::session::persist_generated_identity(
      me, check(protocol.generate_identity(omemo2, 10)))));
  auto sync = check(block(omemo::session::SignalProtocol::load_sync_store(me)));
  std::vector<std::uint32_t> ids;
  for (int i = 0; i < devices; ++i) {
    auto remote = check(protocol.generate_identity(omemo2, 1));
    check(protocol.build_session_inner(omemo2, sync, contact, bench_bundle(remote, 0)));
    ids.push_back(remote.device_id);
  }
  check(block(omemo::session::flush_sync_store(me, sync)));
  check(block(me.replace_device_list(contact, ids)));
  return ids;
}

}  // namespace tessarin_bench

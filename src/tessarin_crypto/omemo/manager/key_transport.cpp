// Legacy key transports: a legacy <encrypted> with fresh random key material for one device and
// no payload. It answers a prekey message and follows a built or repaired session, so that the
// peer's side moves to the session too.

#include "tessarin_crypto/omemo/crypto.hpp"
#include "tessarin_crypto/omemo/manager.hpp"
#include "tessarin_crypto/omemo/protocol.hpp"
#include "tessarin_crypto/omemo/session.hpp"

namespace tessarin_crypto::omemo::manager {

rt::Task<base::Result<void>> OmemoManager::send_legacy_key_transport(std::string peer,
                                                                     std::uint32_t device) {
  const SignalStore store = this->store(OmemoNamespace::Legacy);
  auto protocol = session::SignalProtocol::create();
  if (!protocol) co_return std::move(protocol.error());
  auto own = co_await store.load_own_device_id();
  if (!own) co_return std::move(own.error());
  if (!*own) co_return base::fail("no own OMEMO identity");

  Bytes material(32);
  Bytes iv(12);
  if (!crypto::random_bytes(material) || !crypto::random_bytes(iv)) {
    co_return base::fail("random generator failed");
  }
  // The existing session only: nothing is built here.
  auto key =
      co_await session::SignalProtocol::encrypt(store, peer, device, std::move(material), false);
  if (!key) co_return std::move(key.error());

  protocol::EncryptedMessage message;
  message.iv = std::move(iv);
  message.keys.push_back({std::move(key->message), device, key->prekey});
  message.sid = **own;
  xmpp::Element element = protocol::build_encrypted_legacy(message);
  co_return co_await transport_->message(std::move(peer), std::move(element));
}

}  // namespace tessarin_crypto::omemo::manager

#pragma once

// What the OMEMO benchmarks share: a generated identity's bundle with one of its prekeys.

#include <cstddef>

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

}  // namespace tessarin_bench

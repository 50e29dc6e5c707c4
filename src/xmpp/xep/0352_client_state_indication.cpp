/*
 * Recognises the client state feature and builds the empty element that reports a state.
 */
#include "xmpp/xep/0352_client_state_indication.hpp"

namespace xmpp::xep::csi {

bool is_feature(const Element& e) {
  return e.is("csi", kNs);
}

Element state_element(State state) {
  return Element(state == State::Active ? "active" : "inactive", std::string(kNs));
}

}  // namespace xmpp::xep::csi

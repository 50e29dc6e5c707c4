#include "tessarin_session/actor/ssn_flow.hpp"

namespace tessarin_session::actor::ssn_flow {

void cancel_ssn_negotiations(XmppActor&) {}

}  // namespace tessarin_session::actor::ssn_flow

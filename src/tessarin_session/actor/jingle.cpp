/*
 * Both lifecycle hooks are empty, so calling them changes nothing in the actor.
 */
#include "tessarin_session/actor/jingle.hpp"

namespace tessarin_session::actor::jingle {

void clear_jingle_sessions(XmppActor&, std::string_view) {}

void drop_service(XmppActor&) {}

}  // namespace tessarin_session::actor::jingle

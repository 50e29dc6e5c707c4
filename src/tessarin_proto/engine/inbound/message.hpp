#pragma once

// The classification of received messages: module tessarin_proto::engine::inbound::message.

#include "tessarin_proto/engine/inbound/message_body.hpp"
#include "tessarin_proto/engine/inbound/message_build.hpp"
#include "tessarin_proto/engine/inbound/message_media.hpp"
#include "tessarin_proto/engine/inbound/message_provenance.hpp"
#include "tessarin_proto/engine/inbound/message_route.hpp"

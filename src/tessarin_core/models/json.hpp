#pragma once

// The JSON texts of the records of tessarin_core::models: compact, members in declaration
// order, every member every time. Reading skips unknown members, fails on a repeated member
// and gives missing members their defaults (`chat_id` of a message, `target` and `notify` of a
// mention are required). For JSON value trees see models/json_codec.hpp.
//
// Both functions exist for XmppMessage, GeoLocation, LinkMetadata, LiveLocationMeta,
// MessageReader, MessageTranslation and ExplicitMention (instantiated in models/json.cpp).

#include <string>
#include <string_view>

#include "base/error.hpp"
#include "tessarin_core/models/message.hpp"

namespace tessarin_core::models {

template <class T>
std::string to_json(const T& record);

template <class T>
base::Result<T> from_json(std::string_view text);

}  // namespace tessarin_core::models

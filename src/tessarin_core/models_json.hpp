#pragma once

// The JSON texts of the records of tessarin_core::models: compact, members in declaration
// order, every member every time. Reading skips unknown members, fails on a repeated member
// and gives missing members their defaults (`chat_id` of a message, `target` and `notify` of a
// mention are required). For JSON value trees see models_json_codec.hpp.
//
// Instances: XmppMessage, GeoLocation, LinkMetadata, LiveLocationMeta, MessageReader,
// MessageTranslation, ExplicitMention.

#include <string>
#include <string_view>

#include "base/error.hpp"
#include "tessarin_core/models_message.hpp"

namespace tessarin_core::models {

template <class T>
std::string to_json(const T& record);

template <class T>
base::Result<T> from_json(std::string_view text);

#define TESSARIN_MODELS_JSON(T)                  \
  extern template std::string to_json(const T&); \
  extern template base::Result<T> from_json(std::string_view)
TESSARIN_MODELS_JSON(XmppMessage);
TESSARIN_MODELS_JSON(GeoLocation);
TESSARIN_MODELS_JSON(LinkMetadata);
TESSARIN_MODELS_JSON(LiveLocationMeta);
TESSARIN_MODELS_JSON(MessageReader);
TESSARIN_MODELS_JSON(MessageTranslation);
TESSARIN_MODELS_JSON(ExplicitMention);
#undef TESSARIN_MODELS_JSON

}  // namespace tessarin_core::models

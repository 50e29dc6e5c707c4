#pragma once

// One post of a channel, parsed from an Atom entry. Part of tessarin_proto::ops::channel.

#include <cstdint>
#include <string>

namespace tessarin_proto::ops::channel {

// Every text is empty when the entry lacks it.
struct ChannelPost {
  // Unix seconds of publication; 0 when the entry has no usable date.
  std::int64_t published_ts = 0;
  // The publish-subscribe item id.
  std::string id;
  std::string title;
  std::string summary;
  // The content as sanitised HTML.
  std::string body;
  // "xhtml", "html", the declared type of other content, or empty without content.
  std::string content_type;
  std::string author_name;
  std::string author_jid;
  // The first alternate web link.
  std::string link;

  bool operator==(const ChannelPost&) const = default;
};

}  // namespace tessarin_proto::ops::channel

#include "tessarin_app/commands/handlers_chat.hpp"

#include "xmpp/jid.hpp"

namespace tessarin_app::commands::handlers_chat {

base::Result<std::string> roster_vcard(std::string_view jid, std::string_view name) {
  auto parsed = xmpp::BareJid::parse(jid);
  if (!parsed) return std::move(parsed.error());
  const std::string_view shown = name.empty() ? std::string_view(parsed->str()) : name;
  std::string escaped;
  for (const char c : shown) {
    switch (c) {
      case '\\':
        escaped += "\\\\";
        break;
      case '\r':
      case '\n':
        escaped += "\\n";
        break;
      case ';':
        escaped += "\\;";
        break;
      case ',':
        escaped += "\\,";
        break;
      default:
        escaped.push_back(c);
    }
  }
  return "BEGIN:VCARD\r\nVERSION:4.0\r\nFN:" + escaped + "\r\nIMPP:xmpp:" + parsed->str() +
         "\r\nEND:VCARD\r\n";
}

}  // namespace tessarin_app::commands::handlers_chat
